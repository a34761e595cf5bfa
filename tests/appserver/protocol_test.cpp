// The shared formats of the server protocol: reply payloads, the cutting of
// record texts, the download and state lists, and the seal package.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/gbk.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/seal_package.h"
#include "seals/protocol/server_protocol.h"

namespace vz::protocol {
namespace {

// Converts UTF-8 test text to GBK and dereferences the optional result, so it relies on every
// literal passed in being representable in GBK.
std::string gbk(std::string_view utf8) { return *utf8ToGbk(utf8); }
std::string b64(std::string_view text) { return base64::encode(text); }

// One case: a reply, the start marker to search for, and the expected payload, or nullopt when no
// payload can be cut out.
struct PayloadCase {
  const char* label;
  std::string reply;
  std::string_view marker;
  std::optional<std::string> payload;
};
// Makes gtest print the case label instead of dumping the struct's bytes.
void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.label; }

class ReplyPayloadTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(ReplyPayloadTest, TakesTheTextBetweenTheFirstMarkers) {
  EXPECT_EQ(replyPayload(GetParam().reply, GetParam().marker), GetParam().payload);
}

// The payload runs from after the first start marker to the first "ORVE". In the last case the
// shorter "ORVB####" matches the first eight characters of "ORVB#####", so the fifth '#' leaks
// into the payload as "#t@@@@". That is why state replies need kStatesPayloadStart.
INSTANTIATE_TEST_SUITE_P(
    Markers, ReplyPayloadTest,
    testing::Values(PayloadCase{"Plain", "ORVB####abcORVE", kPayloadStart, "abc"},
                    PayloadCase{"TextAroundIgnored", "junk ORVB####abcORVE more", kPayloadStart, "abc"},
                    PayloadCase{"FirstEndMarkerEnds", "ORVB####abORVEcdORVE", kPayloadStart, "ab"},
                    PayloadCase{"EndBeforeStartGivesEmpty", "ORVE ORVB####abc", kPayloadStart, ""},
                    PayloadCase{"NoStart", "abcORVE", kPayloadStart, std::nullopt},
                    PayloadCase{"NoEnd", "ORVB####abc", kPayloadStart, std::nullopt},
                    PayloadCase{"Empty", "", kPayloadStart, std::nullopt},
                    PayloadCase{"StatesMarker", "ORVB#####t@@@@ORVE", kStatesPayloadStart, "t@@@@"},
                    PayloadCase{"ShortMarkerInStatesReply", "ORVB#####t@@@@ORVE", kPayloadStart, "#t@@@@"}),
    [](const testing::TestParamInfo<PayloadCase>& testCase) { return testCase.param.label; });

// Only text with a separator after it counts as a piece: "a##b####c" gives "a", "b" and ""
// (between the two "##"), while the trailing "c" is not a piece. Indexes past the last piece, an
// empty text and an empty separator all give "".
TEST(GetDelimitedTokenTest, OnlyTextFollowedByASeparatorIsAPiece) {
  const std::string text = "a##b####c";
  EXPECT_EQ(GetDelimitedToken(text, "##", 0), "a");
  EXPECT_EQ(GetDelimitedToken(text, "##", 1), "b");
  EXPECT_EQ(GetDelimitedToken(text, "##", 2), "");
  EXPECT_EQ(GetDelimitedToken(text, "##", 3), "");  // "c" has no separator after it
  EXPECT_EQ(GetDelimitedToken(text, "##", 9), "");
  EXPECT_EQ(GetDelimitedToken("", "##", 0), "");
  EXPECT_EQ(GetDelimitedToken(text, "", 0), "");
}

// A non-empty UKID is written and the seal id is dropped. The UKID's trailing space is kept as it
// is.
TEST(SignedRequestFieldsTest, UkidWinsOverSealId) {
  EXPECT_EQ(signedRequestFields("K1234567890ABCD ", "", "c2ln"), "UKID=K1234567890ABCD ,SIGNVAL=c2ln");
  EXPECT_EQ(signedRequestFields("", "S-1", "c2ln"), "SEALID=S-1,SIGNVAL=c2ln");
  EXPECT_EQ(signedRequestFields("K", "S-1", "c2ln"), "UKID=K,SIGNVAL=c2ln");
}

// Four seals go in, but only the first three come back out, in the same order. The GBK names
// survive the Base64 round trip.
TEST(DownloadListTest, RoundTripsGbkNamesAndKeepsOnlyThree) {
  const std::vector<MadeSeal> seals = {
      {"id-1", gbk("某某公司公章")}, {"id-2", gbk("张三")}, {"id-3", "AB"}, {"id-4", gbk("第四")}};
  const std::string reply = downloadListReply(seals);
  ASSERT_TRUE(reply.starts_with("ORVB####") && reply.ends_with("ORVE"));
  const auto read = readDownloadListReply(reply);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::vector<MadeSeal>(seals.begin(), seals.begin() + 3));
}

struct ListTextCase {
  const char* label;
  std::string listText;
  std::vector<MadeSeal> expected;
};
void PrintTo(const ListTextCase& c, std::ostream* out) { *out << c.label; }

class DownloadListTextTest : public testing::TestWithParam<ListTextCase> {};

// A record is "id@@@@" plus the Base64 name, closed by "####"; each case below varies one part of
// that shape.
TEST_P(DownloadListTextTest, ReadsRecords) { EXPECT_EQ(readDownloadList(GetParam().listText), GetParam().expected); }

// A name is cut at its first zero byte. A 300-byte name drops only its own record, while 299 bytes
// are kept. An empty record ("########") ends reading, and a record without a closing "####" is
// never read.
INSTANTIATE_TEST_SUITE_P(
    Records, DownloadListTextTest,
    testing::Values(
        ListTextCase{"LastFieldNeedsNoFieldEnd", "7@@@@" + b64("AB") + "####", {{"7", "AB"}}},
        ListTextCase{"FieldEndAfterNameToo", "7@@@@" + b64("AB") + "@@@@####", {{"7", "AB"}}},
        ListTextCase{"RecordWithoutRecordEndIsNotRead", "1@@@@" + b64("A") + "####2@@@@" + b64("B"), {{"1", "A"}}},
        ListTextCase{"StopsAtEmptyRecord", "1@@@@" + b64("A") + "########2@@@@" + b64("B") + "####", {{"1", "A"}}},
        ListTextCase{"NameEndsAtZeroByte", "1@@@@" + b64(std::string("AB\0CD", 5)) + "####", {{"1", "AB"}}},
        ListTextCase{"NameOf299BytesKept", "1@@@@" + b64(std::string(299, 'n')) + "####", {{"1", std::string(299, 'n')}}},
        ListTextCase{"NameOf300BytesDropped", "1@@@@" + b64(std::string(300, 'n')) + "####2@@@@" + b64("B") + "####",
                     {{"2", "B"}}}),
    [](const testing::TestParamInfo<ListTextCase>& testCase) { return testCase.param.label; });

// Each reply gives nullopt: empty, no end marker, no start marker, records without "@@@@", an end
// marker before the start, and a reply written for an empty list. So an empty list reads as
// nothing to import, not as an empty vector.
TEST(DownloadListReplyTest, NothingToImport) {
  const std::string noFieldEnd = wrapPayload(kPayloadStart, b64("1####2####"));
  for (const std::string& reply :
       {std::string(), std::string("ORVB####"), std::string("abcORVE"), noFieldEnd,
        std::string("ORVE") + wrapPayload(kPayloadStart, b64("1@@@@QUI=####")), downloadListReply({})}) {
    EXPECT_FALSE(readDownloadListReply(reply).has_value()) << reply;
  }
}

// Unlike the download list, the state list keeps all six records. Its reply opens with five '#'
// rather than four.
TEST(StateListTest, RoundTripsAnyNumberOfRecords) {
  std::vector<ApplicationState> states;
  for (const char* code : {"1", "2", "3", "4", "5", "7"}) {
    states.push_back({"2026-01-02 03:04:05", gbk("印章") + code, code});
  }
  const std::string reply = applicationStatesReply(states);
  EXPECT_TRUE(reply.starts_with("ORVB#####"));
  const StatesReply read = readApplicationStatesReply(reply);
  EXPECT_EQ(read.status, StatesReplyStatus::Valid);
  EXPECT_EQ(read.states, states);
}

// Only a wholly empty reply is Empty. Connection error text, a missing end marker, the four-'#'
// marker and a record with no fields are all Malformed.
TEST(StateListTest, EmptyAndMalformedReplies) {
  EXPECT_EQ(readApplicationStatesReply("").status, StatesReplyStatus::Empty);
  for (const char* reply : {"Couldn't connect to server", "ORVB#####t@@@@n@@@@1####", "ORVB####t@@@@ORVE",
                            "ORVB#####no fields####ORVE"}) {
    EXPECT_EQ(readApplicationStatesReply(reply).status, StatesReplyStatus::Malformed) << reply;
  }
}

// Code "4" has no text, so stateCodeText returns the code itself and isKnownStateCode rejects it.
TEST(StateCodeTest, KnownCodesHaveTextsOthersShowThemselves) {
  EXPECT_EQ(stateCodeText("1"), "等待审核");
  EXPECT_EQ(stateCodeText("2"), "审核通过，等待制作");
  EXPECT_EQ(stateCodeText("3"), "审核中");
  EXPECT_EQ(stateCodeText("5"), "制作中");
  EXPECT_EQ(stateCodeText("7"), "制作完毕，可下载");
  EXPECT_EQ(stateCodeText("4"), "4");
  EXPECT_TRUE(isKnownStateCode("7"));
  EXPECT_FALSE(isKnownStateCode("4"));
}

// Each writer throws std::invalid_argument for a record the reader would split differently. That
// covers an empty id, an id holding '@' or '#', an empty name, a name of 300 bytes, and a state
// code holding '#'.
TEST(RecordWritersTest, RefuseRecordsTheReaderWouldCutDifferently) {
  const std::vector<std::vector<MadeSeal>> badSeals = {
      {{"", "A"}}, {{"a@b", "A"}}, {{"a#b", "A"}}, {{"id", ""}}, {{"id", std::string(300, 'x')}}};
  for (const auto& seals : badSeals) EXPECT_THROW(writeDownloadList(seals), std::invalid_argument);
  const std::vector<ApplicationState> badState = {{"2026-01-01 00:00:00", "A", "7#"}};
  EXPECT_THROW(writeStateList(badState), std::invalid_argument);
}

// Layout: one label-length byte (3), the label bytes, two tag bytes, then the picture. afterLabel
// is tag plus picture, 2 + 5 = 7 bytes.
TEST(SealPackageTest, WorkedLayout) {
  const std::vector<std::uint8_t> picture = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const std::vector<std::uint8_t> package = writeSealPackage("XYZ", {0x01, 0x02}, picture);
  EXPECT_EQ(package, (std::vector<std::uint8_t>{0x03, 'X', 'Y', 'Z', 0x01, 0x02, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  const auto view = parseSealPackage(package);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::string(view->label.begin(), view->label.end()), "XYZ");
  EXPECT_EQ(view->tag, (PictureTag{0x01, 0x02}));
  EXPECT_EQ(std::vector<std::uint8_t>(view->picture.begin(), view->picture.end()), picture);
  EXPECT_EQ(view->afterLabel.size(), 7u);
}

// Parsing needs at least the length byte, the label and both tag bytes. {0x00, 0x01} lacks the
// second tag byte; {0x00, 0x01, 0x02} is an empty label with an empty picture. A 256-byte label
// cannot fit a one-byte length, so the writer throws.
TEST(SealPackageTest, TooShortPackagesDoNotParse) {
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x00, 0x01},
                                                 std::vector<std::uint8_t>{0x03, 'X', 'Y', 'Z', 0x01}}) {
    EXPECT_FALSE(parseSealPackage(bytes).has_value());
  }
  EXPECT_TRUE(parseSealPackage(std::vector<std::uint8_t>{0x00, 0x01, 0x02}).has_value());
  EXPECT_THROW(writeSealPackage(std::string(256, 'l'), {0, 0}, {}), std::invalid_argument);
}

TEST(SealPackageTest, SlotCapacityBoundary) {
  // Slot content c = 1 + n + 2 + picture; 4 + c must stay within 8192 bytes.
  const std::size_t name = 2;
  // With name 2: 8192 - 4 - 1 - 2 - 2 = 8183 picture bytes fill the slot exactly, and 8184
  // overflow by one. The size is counted from the name argument, not from the package's 5-byte
  // label.
  const std::size_t fullPicture = 8192 - 4 - 1 - name - 2;
  const auto fits = [&](std::size_t picture) {
    const std::vector<std::uint8_t> package = writeSealPackage("label", {0, 0}, std::vector<std::uint8_t>(picture));
    return fitsSealSlot(name, *parseSealPackage(package));
  };
  EXPECT_TRUE(fits(fullPicture));
  EXPECT_FALSE(fits(fullPicture + 1));
  const std::vector<std::uint8_t> small = writeSealPackage("", {0, 0}, std::vector<std::uint8_t>(10));
  // With a 10-byte picture, kMaxSlotSealName is the longest name that still fits, and one byte
  // more does not.
  EXPECT_TRUE(fitsSealSlot(kMaxSlotSealName, *parseSealPackage(small)));
  EXPECT_FALSE(fitsSealSlot(kMaxSlotSealName + 1, *parseSealPackage(small)));
}

TEST(SealPackageTest, PackageTextDecodingSkipsNoiseAndStopsAtZero) {
  // CR and LF inside the Base64 are skipped: "QU\r\nJD" decodes to "ABC".
  EXPECT_EQ(decodeSealPackageText("QU\r\nJD"), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
  // Decoding stops at the NUL, so "REVG" after it is ignored.
  EXPECT_EQ(decodeSealPackageText(std::string("QUJD\0REVG", 9)), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
}

}  // namespace
}  // namespace vz::protocol
