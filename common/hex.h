// Bytes as lower-case hexadecimal text, two digits each, first byte first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vz {

inline std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace vz
