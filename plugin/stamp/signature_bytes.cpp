/*
 * Finds where a file's last cross-reference section starts, writes the /ByteRange and CMS hex into
 * a written signature placeholder, and checks a /ByteRange read from a file against that file's
 * bytes. fillSignature takes its numbers from byteRangeFor, so the range written always brackets
 * exactly the placeholder's /Contents hex string. checkByteRange returns views into the file it is
 * given, so its ranges are valid only while those bytes live.
 */
#include "plugin/stamp/signature_bytes.h"

#include <algorithm>
#include <cstdio>

#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

// A "startxref" further back than this window is not found.
constexpr std::size_t kTailWindow = 1024;
constexpr std::string_view kStartXref = "startxref";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// '\0' is counted with the blanks, as PDF whitespace includes it.
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

}  // namespace

std::optional<std::uint64_t> lastStartXref(std::string_view file) {
  // A file shorter than the window is searched whole.
  const std::string_view tail = file.substr(file.size() > kTailWindow ? file.size() - kTailWindow : 0);
  const std::size_t at = tail.rfind(kStartXref);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kStartXref.size();
  while (i < tail.size() && isSpace(tail[i])) ++i;
  std::uint64_t offset = 0;
  std::size_t digits = 0;
  // At most 19 digits are read, so the value stays below 10^19 and cannot overflow 64 bits.
  for (; i < tail.size() && tail[i] >= '0' && tail[i] <= '9' && digits < 19; ++i, ++digits) {
    offset = offset * 10 + static_cast<std::uint64_t>(tail[i] - '0');
  }
  // An offset at or past the end of the file cannot start a section and is refused.
  if (digits == 0 || offset >= file.size()) return std::nullopt;
  return offset;
}

std::array<std::uint64_t, 4> byteRangeFor(const SignaturePlaceholder& placeholder, std::size_t fileSize) {
  // Example: contentsAt 1000, contentsWidth 32770 and fileSize 40000 give holeEnd 33770 and the
  // range {0, 1000, 33770, 6230}.
  const std::size_t holeEnd = placeholder.contentsAt + placeholder.contentsWidth;
  return {0, placeholder.contentsAt, holeEnd, fileSize - holeEnd};
}

void fillSignature(std::string& part, std::size_t partAt, std::size_t fileSize, const SignaturePlaceholder& placeholder,
                   const std::vector<std::uint8_t>& cms) {
  const std::size_t partEnd = partAt + part.size();
  // Both placeholders must lie wholly inside `part`, and `part` inside the file; a width under 2
  // could not hold even "<>".
  if (placeholder.contentsAt < partAt || placeholder.byteRangeAt < partAt || partEnd > fileSize ||
      placeholder.contentsAt + placeholder.contentsWidth > partEnd ||
      placeholder.byteRangeAt + placeholder.byteRangeWidth > partEnd || placeholder.contentsWidth < 2) {
    throw StampError("the signature placeholder lies outside the file");
  }
  const std::size_t hexDigits = placeholder.contentsWidth - 2;
  // Each CMS byte takes two hex digits, and the two brackets are not available for them.
  if (cms.size() * 2 > hexDigits) {
    throw StampError("the signature (" + std::to_string(cms.size()) + " bytes) does not fit its place in the file");
  }
  const auto range = byteRangeFor(placeholder, fileSize);
  char text[96];
  const int length = std::snprintf(text, sizeof text, "%llu %llu %llu %llu", static_cast<unsigned long long>(range[0]),
                                   static_cast<unsigned long long>(range[1]), static_cast<unsigned long long>(range[2]),
                                   static_cast<unsigned long long>(range[3]));
  // The numbers may not be wider than the reserved text, as that would move every byte after it.
  if (length <= 0 || static_cast<std::size_t>(length) > placeholder.byteRangeWidth) {
    throw StampError("the byte range does not fit its place in the file");
  }
  std::string numbers(text, static_cast<std::size_t>(length));
  // Spaces pad the numbers to the exact reserved width, keeping the file's length and all offsets
  // unchanged.
  numbers.resize(placeholder.byteRangeWidth, ' ');
  part.replace(placeholder.byteRangeAt - partAt, placeholder.byteRangeWidth, numbers);

  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Digits past the signature stay '0', the zero padding.
  std::string hex(hexDigits, '0');
  for (std::size_t i = 0; i < cms.size(); ++i) {
    hex[2 * i] = kDigits[cms[i] >> 4];
    hex[2 * i + 1] = kDigits[cms[i] & 0x0F];
  }
  // The +1 steps over '<' so both brackets stay in place.
  part.replace(placeholder.contentsAt - partAt + 1, hexDigits, hex);
}

SignedRanges checkByteRange(std::string_view file, const std::vector<long long>& byteRange) {
  SignedRanges ranges;
  if (byteRange.size() != 4) {
    ranges.problem = "its /ByteRange does not hold four numbers";
    return ranges;
  }
  if (std::any_of(byteRange.begin(), byteRange.end(), [](long long v) { return v < 0; })) {
    ranges.problem = "its /ByteRange holds a negative number";
    return ranges;
  }
  const auto size = static_cast<unsigned long long>(file.size());
  const auto o1 = static_cast<unsigned long long>(byteRange[0]), l1 = static_cast<unsigned long long>(byteRange[1]);
  const auto o2 = static_cast<unsigned long long>(byteRange[2]), l2 = static_cast<unsigned long long>(byteRange[3]);
  // Lengths are compared with what remains (size - o1) rather than summed with the offset, so
  // large values cannot wrap; o2 < o1 + l1 catches overlapping or reversed ranges.
  if (o1 > size || l1 > size - o1 || o2 < o1 + l1 || o2 > size || l2 > size - o2) {
    ranges.problem = "its /ByteRange reaches outside the file";
    return ranges;
  }
  ranges.wellFormed = true;
  ranges.first = file.substr(static_cast<std::size_t>(o1), static_cast<std::size_t>(l1));
  ranges.second = file.substr(static_cast<std::size_t>(o2), static_cast<std::size_t>(l2));
  // The whole file but one hex string: the hole is exactly "<hex digits>".
  const std::string_view hole = file.substr(static_cast<std::size_t>(o1 + l1), static_cast<std::size_t>(o2 - o1 - l1));
  // The ranges must start at byte 0 and end at the file's last byte, and the hole between them
  // must be '<', hex digits only, then '>'.
  ranges.wholeFile = o1 == 0 && o2 + l2 == size && hole.size() >= 2 && hole.front() == '<' && hole.back() == '>' &&
                     std::all_of(hole.begin() + 1, hole.end() - 1, isHexDigit);
  return ranges;
}

}  // namespace vz::stamp
