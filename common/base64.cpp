/*
 * Implements Base64 for the header. encode packs each three bytes into 24 bits and writes four
 * alphabet characters, padding a short tail with '='. Both decode forms run decodeInto, which maps
 * each character through a 256-entry reverse table and hands every finished byte to a sink. The
 * two forms therefore share the skipping and zero rules and differ only in where the bytes go.
 */
#include "common/base64.h"

#include <array>

namespace vz::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which decodeInto skips; this is how '=', blanks and
// line breaks are ignored.
constexpr std::array<std::int8_t, 256> makeReverse() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = makeReverse();

// Collects sextets and hands out bytes; shared by both decode forms.
template <typename Sink>
std::size_t decodeInto(std::string_view text, ZeroEnds rule, Sink&& sink) {
  std::uint32_t bits = 0;
  int inGroup = 0;
  std::size_t count = 0;
  for (char c : text) {
    // With AtGroupStart, a zero inside a group falls through to the table, maps to -1 and is
    // skipped. At a group boundary it ends the text.
    if (c == '\0' && (rule == ZeroEnds::Anywhere || inGroup == 0)) break;
    const std::int8_t value = kReverse[static_cast<std::uint8_t>(c)];
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++inGroup == 4) {
      sink(count++, static_cast<std::uint8_t>(bits >> 16));
      sink(count++, static_cast<std::uint8_t>(bits >> 8));
      sink(count++, static_cast<std::uint8_t>(bits));
      bits = 0;
      inGroup = 0;
    }
  }
  // A last group of n characters holds 6n bits: n = 2 gives one byte, 3 gives two.
  if (inGroup == 2) {
    // Two characters give 12 bits, and the top 8 form the byte. For example, "QQ" has Q=16, so
    // bits = 16<<6|16 = 1040, and 1040>>4 = 65, which is 'A'.
    sink(count++, static_cast<std::uint8_t>(bits >> 4));
  } else if (inGroup == 3) {
    // Three characters give 18 bits, which yield two bytes; the lowest 2 bits are dropped.
    sink(count++, static_cast<std::uint8_t>(bits >> 10));
    sink(count++, static_cast<std::uint8_t>(bits >> 2));
  }
  return count;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Four characters per started group of three; for example, 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // With one byte left, only the top byte is set. For example, 0x41 gives v=0x410000, whose
    // sextets 16 and 16 encode as "QQ", followed by "==".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

DecodeResult decode(std::string_view text, std::uint8_t* out, std::size_t capacity, ZeroEnds rule) {
  bool overflow = false;
  const std::size_t count = decodeInto(text, rule, [&](std::size_t at, std::uint8_t byte) {
    // A byte past the capacity, or any byte when out is null, only sets overflow. The count still
    // includes it, so the caller learns the size that is needed.
    if (out != nullptr && at < capacity) {
      out[at] = byte;
    } else {
      overflow = true;
    }
  });
  // Empty text with a non-null out reports fitted; with a null out it never does.
  return {count, out != nullptr && !overflow};
}

std::vector<std::uint8_t> decode(std::string_view text, ZeroEnds rule) {
  std::vector<std::uint8_t> out;
  // Three bytes per four characters, plus 2 for a partial last group.
  out.reserve(text.size() / 4 * 3 + 2);
  decodeInto(text, rule, [&](std::size_t, std::uint8_t byte) { out.push_back(byte); });
  return out;
}

}  // namespace vz::base64
