// (C++17: included where qpdf is compiled, see plugin/stamp/CMakeLists.txt.)
// The seal's picture as a PDF image needs it: 8-bit RGB samples and, when the
// picture has transparent parts, an 8-bit alpha channel for a soft mask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::stamp {

struct SealImage {
  int width = 0, height = 0;
  double widthMm = 0, heightMm = 0;  // the picture's own size at its resolution (96 dpi when it names none)
  std::string rgb;    // width * height * 3 bytes, top row first
  std::string alpha;  // width * height bytes; empty when the picture is opaque
};

// Decodes picture bytes in any format Qt reads (GIF, PNG, BMP, JPEG, ...).
// A white background becomes transparent (a seal scanned on paper), so that
// only the ink covers the page.
// Throws StampError when they do not decode or the picture is unreasonably large.
SealImage decodeSealImage(const std::vector<std::uint8_t>& picture);

// The picture's file format as a file name extension ("gif", "png", ...), or
// "bin" when Qt does not recognise it.
std::string pictureExtension(const std::vector<std::uint8_t>& picture);

}  // namespace vz::stamp
