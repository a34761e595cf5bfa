// The seal package: what a downloaded seal envelope opens to.
//
//   0      1        L: length of the package label
//   1      L        package label (chosen by the server, never read by the client)
//   1+L    2        picture tag (opaque, carried into the seal slot)
//   3+L    m-L-3    picture bytes: one complete image file
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vz::protocol {

inline constexpr std::size_t kMaxPackageLabel = 255;
using PictureTag = std::array<std::uint8_t, 2>;

struct SealPackageView {
  std::span<const std::uint8_t> label;
  PictureTag tag{};
  std::span<const std::uint8_t> picture;
  // Everything behind the label (tag and picture): what a seal slot keeps.
  std::span<const std::uint8_t> afterLabel;
};

// A seal slot on the key holds 8192 bytes: a 4-byte length word, then the
// seal name's length byte, the name (at most 198 bytes) and everything behind
// the package label. The server refuses to make seals that could not be
// installed.
inline constexpr std::size_t kSealSlotBytes = 8192;
inline constexpr std::size_t kMaxSlotSealName = 198;
// Whether the package, installed under a seal name of nameBytes, fits a slot.
bool fitsSealSlot(std::size_t nameBytes, const SealPackageView& package);

// Throws std::invalid_argument for a label longer than kMaxPackageLabel bytes.
std::vector<std::uint8_t> writeSealPackage(std::string_view label, PictureTag tag,
                                           std::span<const std::uint8_t> picture);

// Nothing when the package is too short for its label and tag.
std::optional<SealPackageView> parseSealPackage(std::span<const std::uint8_t> package);

// The envelope bytes of a package text (the seal-download payload): Base64,
// characters outside the alphabet skipped, a zero character ending the text.
std::vector<std::uint8_t> decodeSealPackageText(std::string_view packageText);

}  // namespace vz::protocol
