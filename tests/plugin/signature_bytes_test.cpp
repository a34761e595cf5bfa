// The byte-level checks of a PDF signature that --verify applies to outside
// files: the /ByteRange against the file, the hole it leaves, and the
// "startxref" an update must point back to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/stamp/signature_bytes.h"

namespace vz::stamp {
namespace {

// 10 bytes, a hole of "<0A1b>" (6 bytes), 4 bytes: 20 bytes in all.
const std::string kFile = "0123456789<0A1b>WXYZ";

TEST(SignedRangesTest, ByteRangesAreCheckedAgainstTheFile) {
  struct Case {
    std::vector<long long> range;
    bool wellFormed, wholeFile;
    std::string problem;
  };
  const Case cases[] = {
      {{0, 10, 16, 4}, true, true, ""},
      {{0, 10, 16, 3}, true, false, ""},                      // the last byte is not signed
      {{1, 9, 16, 4}, true, false, ""},                       // the first byte is not signed
      {{0, 11, 16, 4}, true, false, ""},                      // the hole is not one hex string
      {{0, 8, 12, 8}, true, false, ""},                       // the hole holds non-hex bytes
      {{0, 10, 16}, false, false, "does not hold four numbers"},
      {{0, -1, 16, 4}, false, false, "negative"},
      {{0, 10, 16, 5}, false, false, "reaches outside the file"},
      {{0, 17, 16, 4}, false, false, "reaches outside the file"},  // the ranges overlap
      {{0, 10, 9223372036854775807LL, 4}, false, false, "reaches outside the file"},
  };
  for (const Case& test : cases) {
    const SignedRanges ranges = checkByteRange(kFile, test.range);
    EXPECT_EQ(ranges.wellFormed, test.wellFormed) << ::testing::PrintToString(test.range);
    EXPECT_EQ(ranges.wholeFile, test.wholeFile) << ::testing::PrintToString(test.range);
    EXPECT_NE(ranges.problem.find(test.problem), std::string::npos) << ranges.problem;
  }
  const SignedRanges whole = checkByteRange(kFile, {0, 10, 16, 4});
  EXPECT_EQ(whole.first, "0123456789");
  EXPECT_EQ(whole.second, "WXYZ");
}

TEST(SignedRangesTest, PlaceholderIsFilledAndASignatureTooLargeIsRefused) {
  // The update part starts at offset 100 of a 160-byte file: "/ByteRange [" at
  // 100, 30 places for the numbers at 112, "] " and the hole "<0000>" at 144.
  std::string part = "/ByteRange [" + std::string(30, ' ') + "] <0000>";
  part.resize(60, ' ');
  const SignaturePlaceholder placeholder{112, 30, 144, 6};
  fillSignature(part, 100, 160, placeholder, {0xAB, 0x01});
  EXPECT_EQ(part.substr(0, 50), "/ByteRange [0 144 150 10" + std::string(30 - 12, ' ') + "] <AB01>") << part;
  EXPECT_THROW(fillSignature(part, 100, 160, placeholder, {1, 2, 3}), std::exception) << "6 hex digits for 4 places";
  EXPECT_THROW(fillSignature(part, 130, 190, placeholder, {1}), std::exception) << "the placeholder before the part";
}

TEST(SignedRangesTest, LastStartXrefIsFoundInTheTailOnly) {
  EXPECT_EQ(lastStartXref("%PDF-1.4\nxref\nstartxref\n9\n%%EOF\n"), 9u);
  EXPECT_EQ(lastStartXref("%PDF-1.4\nstartxref\n3\nstartxref\r\n 12\n%%EOF"), 12u) << "the last one counts";
  EXPECT_EQ(lastStartXref("%PDF-1.4\nstartxref\n999\n%%EOF\n"), std::nullopt) << "beyond the file";
  EXPECT_EQ(lastStartXref("%PDF-1.4\nstartxref\n%%EOF\n"), std::nullopt) << "no number";
  EXPECT_EQ(lastStartXref("startxref\n5\n" + std::string(2000, ' ')), std::nullopt) << "not in the last 1024 bytes";
}

}  // namespace
}  // namespace vz::stamp
