// Base64 with the standard alphabet and "=" padding, one implementation for
// the whole system. Writers never insert line breaks. Readers skip every
// character outside the alphabet ("=", blanks and line breaks included); the
// callers differ only in how a zero character ends the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::base64 {

std::string encode(std::span<const std::uint8_t> data);
inline std::string encode(std::string_view data) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Where a zero character ends the input.
enum class ZeroEnds {
  AtGroupStart,  // only at the start of a group of four; inside a group it is skipped
  Anywhere,      // wherever it stands
};

struct DecodeResult {
  std::size_t decoded = 0;  // bytes the text yields, whether they fitted or not
  bool fitted = false;      // an output was given and every byte fitted into it
};

// Decodes into out[0, capacity). A last group of n characters yields the whole
// bytes its 6n bits hold. Once a byte would pass the capacity, writing stops
// but counting goes on. out may be null (then nothing fits).
DecodeResult decode(std::string_view text, std::uint8_t* out, std::size_t capacity, ZeroEnds rule);

// Decodes the whole text into a new vector.
std::vector<std::uint8_t> decode(std::string_view text, ZeroEnds rule = ZeroEnds::Anywhere);

}  // namespace vz::base64
