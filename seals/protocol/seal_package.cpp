/*
 * Builds and takes apart the seal package: a length byte and label, a two-byte picture tag, then
 * the picture. parseSealPackage returns views into the caller's bytes, which must outlive the
 * result, and fitsSealSlot measures the part behind the label against a key slot.
 */
#include "seals/protocol/seal_package.h"

#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "common/byte_io.h"

namespace vz::protocol {

std::vector<std::uint8_t> writeSealPackage(std::string_view label, PictureTag tag,
                                           std::span<const std::uint8_t> picture) {
  if (label.size() > kMaxPackageLabel) {
    throw std::invalid_argument("package label is longer than " + std::to_string(kMaxPackageLabel) + " bytes");
  }
  ByteWriter out;
  // The size was checked against 255 above, so the cast loses nothing.
  out.u8(static_cast<std::uint8_t>(label.size()));
  out.text(label);
  out.bytes(tag);
  out.bytes(picture);
  return out.take();
}

std::optional<SealPackageView> parseSealPackage(std::span<const std::uint8_t> package) {
  ByteReader in(package);
  const std::optional<std::uint8_t> labelLength = in.u8();
  if (!labelLength) return std::nullopt;
  const auto label = in.bytes(*labelLength);
  if (!label) return std::nullopt;
  const std::size_t afterLabel = in.position();
  const auto tag = in.bytes(2);
  if (!tag) return std::nullopt;
  SealPackageView view;
  view.label = *label;
  view.tag = {(*tag)[0], (*tag)[1]};
  // The picture is whatever follows the tag and may be empty; afterLabel starts two bytes earlier,
  // at offset 3 for a label length of 2.
  view.picture = package.subspan(in.position());
  view.afterLabel = package.subspan(afterLabel);
  return view;
}

bool fitsSealSlot(std::size_t nameBytes, const SealPackageView& package) {
  // Example: a 198-byte name leaves 8192 - 4 - 1 - 198 = 7989 bytes for tag and picture.
  return nameBytes <= kMaxSlotSealName && 4 + 1 + nameBytes + package.afterLabel.size() <= kSealSlotBytes;
}

std::vector<std::uint8_t> decodeSealPackageText(std::string_view packageText) {
  return base64::decode(packageText, base64::ZeroEnds::Anywhere);
}

}  // namespace vz::protocol
