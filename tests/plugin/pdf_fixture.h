// Small PDF files for the stamping tests, written with qpdf: pages of a given
// size (and rotation), each with a black 100 x 100 pt square whose lower left
// corner lies at (20, 20) of the page's user space, so that a test can see
// the page's own content survive a stamp.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

namespace vz::test::stamp {

struct PdfSpec {
  int pages = 1;
  double width = 595, height = 842;  // points (A4)
  int rotate = 0;                    // the page's /Rotate
  std::optional<std::array<double, 4>> cropBox = std::nullopt;  // llx, lly, urx, ury
};

void writePdf(const std::filesystem::path& path, const PdfSpec& spec = {});

}  // namespace vz::test::stamp
