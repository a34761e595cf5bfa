// Placing a seal picture on a page of an existing PDF file, over qpdf: the
// file is read and written back whole, its content kept as it is; the page
// gets one image (with a soft mask for the picture's transparency) drawn
// above its content.
#pragma once

// Kept to C++17: it is compiled with qpdf (see plugin/stamp/CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plugin/stamp/seal_image.h"

class QPDF;

namespace vz::stamp {

inline constexpr double kSealSizeMm = 40.0;  // a seal's real size
inline constexpr double kEdgeMarginMm = 20.0;

// A point on the page as the reader sees it: millimetres from the top-left
// corner of the visible page (after the page's rotation).
struct PointMm {
  double x = 0, y = 0;
};

struct Placement {
  int page = 0;                   // 1-based; 0: the last page
  std::optional<PointMm> centre;  // default: the lower right corner, kEdgeMarginMm from both edges
  double sizeMm = kSealSizeMm;    // the picture's longer side
};

class PdfDocument {
 public:
  // Reads the file. Throws StampError for a file that is missing, is not a
  // PDF, is encrypted or cannot be read as a PDF.
  explicit PdfDocument(const std::filesystem::path& path);
  // The same for a file's bytes in memory (they must outlive the document);
  // description names it in messages.
  PdfDocument(const std::uint8_t* bytes, std::size_t size, const std::string& description);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  int pageCount() const;
  // The visible size of a page in millimetres, as the reader sees it.
  PointMm pageSizeMm(int page) const;

  // Checks the placement against the document (page in range, centre on the
  // page, a sensible size); throws StampError with the reason.
  void checkPlacement(const Placement& placement) const;
  // Adds the image to the page (checkPlacement first).
  void stamp(const SealImage& image, const Placement& placement);

  // Writes the whole document to an open file (which stays open).
  void write(std::FILE* file, const std::filesystem::path& shownAs);

 private:
  void load(const std::function<void(QPDF&)>& process);

  std::unique_ptr<QPDF> pdf_;
  std::filesystem::path path_;
};

}  // namespace vz::stamp
