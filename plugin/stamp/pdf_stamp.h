// Placing seals on an existing PDF file, over qpdf, and writing the changes
// as an incremental update: the file's own bytes stay as they are (so that
// signatures already in it keep holding) and the new and changed objects
// follow with their own cross-reference section. Seals are drawn with the
// blend mode Multiply, like ink: the text beneath shows through; the picture
// is embedded once per file whatever the number of pages it appears on.
#pragma once

// Kept to C++17: it is compiled with qpdf (see plugin/stamp/CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/stamp/seal_image.h"
#include "plugin/stamp/signature_bytes.h"
#include "plugin/stamp/stamp_error.h"

class QPDF;
class QPDFObjectHandle;

namespace vz::stamp {

inline constexpr double kSealSizeMm = 42.0;  // a unit's round seal
inline constexpr double kEdgeMarginMm = 20.0;
inline constexpr int kLastPage = 0;          // stands for the document's last page
inline constexpr int kDefaultStrips = 20;

// A point on the page as the reader sees it: millimetres from the top-left
// corner of the visible page (after the page's rotation).
struct PointMm {
  double x = 0, y = 0;
};

// Pages first..last, from 1; kLastPage stands for the last page.
struct PageSpan {
  int first = kLastPage, last = kLastPage;
};

struct Placement {
  std::optional<PageSpan> pages = PageSpan{};  // nothing: no whole seal (a cross-page seal alone)
  std::optional<PointMm> centre;               // default: the lower right corner, kEdgeMarginMm from both edges
  double sizeMm = kSealSizeMm;                 // the picture's longer side; 0: its own size at its resolution
};

// A seal cut into vertical strips, one on the right edge of each page; the
// pages are taken in groups of at most `strips`, each group carrying a whole seal.
struct CrossPage {
  int strips = kDefaultStrips;
  std::optional<double> centreYMm;  // from the top of the seen page; default: its middle
};

// A signature to prepare: its field, its dictionary with room for the CMS
// signature, and (when a seal was placed as its appearance) the widget.
struct SignatureRequest {
  std::string signingTime;  // PDF date text, "D:20260101120000+08'00'"
  std::size_t capacity = 16384;  // the largest CMS signature in bytes
};

// The file as read followed by the update (offsets count from the file's start).
struct UpdatedFile {
  std::string_view original;  // valid while the document lives
  std::string update;
  std::optional<SignaturePlaceholder> signature;

  std::size_t size() const { return original.size() + update.size(); }
};

// A signature field found in a file.
struct PdfSignature {
  std::string field;
  int page = 0;  // 0: on no page
  std::string subFilter;
  std::vector<long long> byteRange;
  std::string contents;     // the CMS bytes
  std::string signingTime;  // /M as written
};

// A seal placed by this program: its page and whether it is a strip of a cross-page seal.
struct SealMark {
  int page = 0;
  bool strip = false;
};

class PdfDocument {
 public:
  // Reads the file. Throws StampError for a file that is missing, is not a
  // PDF, is encrypted or cannot be read as a PDF.
  explicit PdfDocument(const std::filesystem::path& path);
  // The same for a file's bytes in memory; description names it in messages.
  PdfDocument(const std::uint8_t* bytes, std::size_t size, const std::string& description);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  int pageCount() const;
  // The visible size of a page in millimetres, as the reader sees it.
  PointMm pageSizeMm(int page) const;

  // Checks the placement against the document (pages in range, centre on
  // each page, a sensible size); throws StampError with the reason.
  void checkPlacement(const Placement& placement) const;
  void checkCrossPage(const CrossPage& crossPage) const;

  // Places the seal on each page of the placement. With asSignature, the
  // seal on the last of those pages becomes the appearance of the signature
  // that updateWithSignature() prepares instead of page content.
  void stamp(const SealImage& image, const Placement& placement, bool asSignature = false);
  // Places the strips; false (and nothing placed) for a one-page document.
  bool stampAcrossPages(const SealImage& image, const CrossPage& crossPage, double sizeMm);

  // The file with the changes appended.
  UpdatedFile update();
  // The same with a new signature field whose signature dictionary has
  // placeholders for /ByteRange and /Contents (see signature_bytes.h).
  UpdatedFile updateWithSignature(const SignatureRequest& request);

  std::vector<PdfSignature> signatures() const;
  std::vector<SealMark> seals() const;

 private:
  struct Widget;
  struct Snapshot;
  void load();
  void normalise();
  QPDFObjectHandle& inkState();
  QPDFObjectHandle& imageObject(const SealImage& image);
  UpdatedFile write(const std::optional<SignatureRequest>& signature);
  void requireSoundCrossReference();
  void noteRepairs();
  void takeSnapshot();
  StampError damagedSignedFile() const;

  std::string bytes_;  // the file as read (qpdf reads it in place)
  std::string description_;
  std::unique_ptr<QPDF> pdf_;
  std::unique_ptr<Snapshot> snapshot_;
  bool repaired_ = false;  // qpdf rebuilt the cross-reference table of bytes_
  std::unique_ptr<Widget> widget_;
  std::unique_ptr<QPDFObjectHandle> image_, ink_;
  const SealImage* imageSource_ = nullptr;
};

}  // namespace vz::stamp
