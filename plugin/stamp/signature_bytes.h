// (C++17: also compiled with qpdf, see plugin/stamp/CMakeLists.txt.)
// The byte-level side of a PDF signature: where the last cross-reference
// section of a file starts, the /ByteRange that a signature covers, and the
// /Contents hole that holds the CMS signature. Reads outside bytes: every
// offset is checked against the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::stamp {

// The offset after the last "startxref" keyword in the file's last 1024 bytes.
std::optional<std::uint64_t> lastStartXref(std::string_view file);

// Where a written signature dictionary keeps its placeholders: the
// fixed-width /ByteRange numbers and the hex string of /Contents, '<' to '>'.
struct SignaturePlaceholder {
  std::size_t byteRangeAt = 0, byteRangeWidth = 0;  // the text between '[' and ']'
  std::size_t contentsAt = 0, contentsWidth = 0;    // '<' ... '>'
};

// The two signed ranges around the placeholder's hole: [0, a) and [b, end).
std::array<std::uint64_t, 4> byteRangeFor(const SignaturePlaceholder& placeholder, std::size_t fileSize);

// Fills in the byte range and the CMS signature (hex, zero-padded) in the
// part of the file that holds the placeholder: `part` starts at partAt of a
// file of fileSize bytes. Throws StampError when the signature does not fit.
void fillSignature(std::string& part, std::size_t partAt, std::size_t fileSize, const SignaturePlaceholder& placeholder,
                   const std::vector<std::uint8_t>& cms);

// A /ByteRange read from a file, checked against it.
struct SignedRanges {
  bool wellFormed = false;   // four numbers, two ordered ranges inside the file
  bool wholeFile = false;    // [0, a) and [b, end of file) around one hex string
  std::string problem;       // why not well formed
  std::string_view first, second;  // the signed bytes (views into the file)
};
SignedRanges checkByteRange(std::string_view file, const std::vector<long long>& byteRange);

}  // namespace vz::stamp
