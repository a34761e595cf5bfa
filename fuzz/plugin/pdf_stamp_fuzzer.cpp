// yastel-stamp's handling of a PDF file from outside: reading it, finding the
// pages' boxes, rotations, units and resources, reading its signature fields
// and their /ByteRange against the file, placing a seal and a cross-page
// seal, and writing the incremental update with a signature placeholder,
// which must then read back with one more signature. Any input must end in a
// result or a StampError or a qpdf exception, never in a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "plugin/stamp/pdf_stamp.h"
#include "plugin/stamp/signature_bytes.h"

namespace {

// A 2 x 2 picture with a transparent pixel: the image and its soft mask.
vz::stamp::SealImage sealImage() {
  vz::stamp::SealImage image;
  image.width = 2;
  image.height = 2;
  image.widthMm = image.heightMm = 1;
  image.rgb = std::string(12, '\x80');
  image.alpha = std::string("\xFF\xFF\xFF\x00", 4);
  return image;
}

void checkSignatures(const vz::stamp::PdfDocument& document, std::string_view file) {
  for (const vz::stamp::PdfSignature& signature : document.signatures()) {
    const vz::stamp::SignedRanges ranges = vz::stamp::checkByteRange(file, signature.byteRange);
    if (ranges.wellFormed && (ranges.first.data() < file.data() ||
                              ranges.second.data() + ranges.second.size() > file.data() + file.size())) {
      __builtin_trap();
    }
  }
  document.seals();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vz::stamp::SealImage image = sealImage();
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  vz::stamp::lastStartXref(file);
  try {
    vz::stamp::PdfDocument document(data, size, "input.pdf");
    checkSignatures(document, file);
    const std::size_t before = document.signatures().size();
    vz::stamp::Placement placement;
    placement.pages = vz::stamp::PageSpan{1, vz::stamp::kLastPage};
    document.stamp(image, placement, true);
    document.stampAcrossPages(image, vz::stamp::CrossPage{}, vz::stamp::kSealSizeMm);
    vz::stamp::UpdatedFile updated = document.updateWithSignature({"D:20260101000000Z", 64});
    if (!updated.signature) __builtin_trap();
    vz::stamp::fillSignature(updated.update, updated.original.size(), updated.size(), *updated.signature, {0x30, 0x00});
    std::string whole(updated.original);
    whole += updated.update;
    vz::stamp::PdfDocument again(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size(), "updated.pdf");
    checkSignatures(again, whole);
    if (again.signatures().size() != before + 1) __builtin_trap();
  } catch (const std::exception&) {
    // Refused or damaged: what the program reports as a failure.
  }
  return 0;
}
