// yastel-stamp's handling of a PDF file from outside: reading it, finding the
// page's box, rotation, unit and resources, placing a seal on its last page
// and writing the whole file back. Any input must end in a result or a
// StampError or a qpdf exception, never in a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "plugin/stamp/pdf_stamp.h"

namespace {

// A 2 x 2 picture with a transparent pixel: the image and its soft mask.
vz::stamp::SealImage sealImage() {
  vz::stamp::SealImage image;
  image.width = 2;
  image.height = 2;
  image.rgb = std::string(12, '\x80');
  image.alpha = std::string("\xFF\xFF\xFF\x00", 4);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vz::stamp::SealImage image = sealImage();
  static std::FILE* sink = std::fopen("/dev/null", "wb");
  try {
    vz::stamp::PdfDocument document(data, size, "input.pdf");
    document.stamp(image, vz::stamp::Placement{});
    document.write(sink, "/dev/null");
  } catch (const std::exception&) {
    // Refused or damaged: what the program reports as a failure.
  }
  return 0;
}
