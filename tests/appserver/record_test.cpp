// The application record text: the writer's exact text, the reader's
// round trip and its refusals.
#include <gtest/gtest.h>

#include <ostream>

#include "application/record/application_record.h"
#include "common/gbk.h"
#include "transfer/form/field_list.h"

namespace vz::application {
namespace {

// The names are converted to GBK as the client sends them. The UKID keeps its two trailing spaces,
// which must survive a round trip.
ApplicationRecord sample() {
  return {"资料.zip", *utf8ToGbk("李四"), "010-1234", *utf8ToGbk("某某公司公章"), *utf8ToGbk("某某公司"),
          "K1234567890ABC  ", "RU5D==", "U0lHTg==", "0"};
}

// Items are written in a fixed order with no escaping. Only ',' separates items, so the '=' inside
// FILENAME stays as it is.
TEST(ApplicationRecordTest, WritesItemsInOrderUnescaped) {
  ApplicationRecord record = sample();
  record.fileName = "a=b.zip";
  record.name = "N";
  record.sealName = "S";
  record.unitName = "U";
  EXPECT_EQ(writeApplicationRecord(record),
            "FILENAME=a=b.zip,NAME=N,PHONE=010-1234,SEALNAME=S,UNITNAME=U,UKID=K1234567890ABC  ,ENCCERT=RU5D==,"
            "SIGNCERT=U0lHTg==,SEALTYPE=0");
}

TEST(ApplicationRecordTest, ReadsBackWhatItWrote) {
  EXPECT_EQ(readApplicationRecordText(writeApplicationRecord(sample())), sample());
}

// The reader would split at the comma, so the writer throws RecordError instead of writing a
// record that reads back differently.
TEST(ApplicationRecordTest, RefusesToWriteASeparatorInsideAValue) {
  ApplicationRecord record = sample();
  record.sealName = "A,B";
  EXPECT_THROW(writeApplicationRecord(record), RecordError);
}

// The company seal maps to "0"; both the personal seal and the handwritten signature map to "1".
TEST(ApplicationRecordTest, SealTypeFromTheTypeText) {
  EXPECT_EQ(sealTypeOf("企业公章"), "0");
  EXPECT_EQ(sealTypeOf("人名章"), "1");
  EXPECT_EQ(sealTypeOf("手写签名"), "1");
}

struct BadRecordCase {
  const char* label;
  std::string text;
  // The reason only needs to appear somewhere inside what() of the thrown RecordError.
  std::string reason;  // part of the error text
};
void PrintTo(const BadRecordCase& c, std::ostream* out) { *out << c.label; }

class BadRecordTest : public testing::TestWithParam<BadRecordCase> {};

// Passes only when a RecordError is thrown. Acceptance fails the test, and any other exception
// type escapes as a test error.
TEST_P(BadRecordTest, IsRefusedWithItsReason) {
  try {
    readApplicationRecordText(GetParam().text);
    FAIL() << "accepted";
  } catch (const RecordError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

// Supplies the items after SEALNAME, so each case differs from a valid record only in the fault it
// shows.
const std::string kTail = ",UNITNAME=U,UKID=K,ENCCERT=E,SIGNCERT=S,SEALTYPE=1";

// In SplitValue, "SEALNAME=A,B" leaves "B" as an item with no '=', hence "without a name".
INSTANTIATE_TEST_SUITE_P(
    Refusals, BadRecordTest,
    testing::Values(
        BadRecordCase{"Missing", "FILENAME=f.zip,NAME=n,PHONE=p" + kTail, "SEALNAME is missing"},
        BadRecordCase{"Repeated", "FILENAME=f.zip,NAME=n,PHONE=p,SEALNAME=s,SEALNAME=t" + kTail, "SEALNAME appears twice"},
        BadRecordCase{"Unknown", "FILENAME=f.zip,NAME=n,PHONE=p,SEALNAME=s,COLOUR=red" + kTail, "unknown item COLOUR"},
        BadRecordCase{"SplitValue", "FILENAME=f.zip,NAME=n,PHONE=p,SEALNAME=A,B" + kTail, "without a name"},
        BadRecordCase{"EmptySealName", "FILENAME=f.zip,NAME=n,PHONE=p,SEALNAME=" + kTail, "SEALNAME is empty"},
        BadRecordCase{"BadSealType", "FILENAME=f.zip,NAME=n,PHONE=p,SEALNAME=s,UNITNAME=U,UKID=K,ENCCERT=E,"
                                     "SIGNCERT=S,SEALTYPE=2",
                      "SEALTYPE is neither 0 nor 1"}),
    [](const testing::TestParamInfo<BadRecordCase>& testCase) { return testCase.param.label; });

// Empty NAME, PHONE and UNITNAME are accepted when read from form fields, whereas an empty
// SEALNAME is refused (see EmptySealName).
TEST(ApplicationRecordTest, EmptyContactFieldsAreAccepted) {
  const std::vector<transfer::FormField> fields = {
      {"FILENAME", "f.rar"}, {"NAME", ""}, {"PHONE", ""}, {"SEALNAME", "s"}, {"UNITNAME", ""},
      {"UKID", "K"},         {"ENCCERT", "E"}, {"SIGNCERT", "S"}, {"SEALTYPE", "1"}};
  EXPECT_EQ(readApplicationRecord(fields).fileName, "f.rar");
}

}  // namespace
}  // namespace vz::application
