// Small text helpers of the module: UTF-8 texts cut to fit a fixed buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::pellix {

// The longest prefix of text of at most limit bytes that ends at a character boundary.
inline std::size_t fittingLength(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

inline std::string cutToFit(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, fittingLength(text, limit)));
}

}  // namespace vz::pellix
