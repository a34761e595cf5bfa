// The field list rules and the upload body's exact bytes.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "transfer/form/field_list.h"
#include "transfer/form/multipart_body.h"

namespace vz::transfer {
namespace {

// One parameterised case: the label names the generated test and is all PrintTo prints.
struct FieldListCase {
  const char* label;
  std::string list;
  std::string separator;
  std::vector<FormField> expected;
};
// Lets gtest show a failing case by its label rather than as raw bytes.
void PrintTo(const FieldListCase& c, std::ostream* out) { *out << c.label; }

class FieldListTest : public testing::TestWithParam<FieldListCase> {};

TEST_P(FieldListTest, SplitsIntoNamedItems) {
  const FieldListCase& c = GetParam();
  EXPECT_EQ(splitFieldList(c.list, c.separator), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FieldListTest,
    testing::Values(
        FieldListCase{"ValueKeepsLaterEquals", "A=1,B=x=y", ",", {{"A", "1"}, {"B", "x=y"}}},
        FieldListCase{"TrailingSeparatorChangesNothing", "A=1,B=x=y,", ",", {{"A", "1"}, {"B", "x=y"}}},
        FieldListCase{"EmptyItemEndsTheList", "A=1,,B=2", ",", {{"A", "1"}}},
        FieldListCase{"EmptyValue", "PHONE=", ",", {{"PHONE", ""}}},
        FieldListCase{"EmptyList", "", ",", {}},
        FieldListCase{"LeadingEmptyItem", ",A=1", ",", {}},
        FieldListCase{"ItemWithoutEquals", "plain,B=2", ",", {{"", "plain"}, {"B", "2"}}},
        FieldListCase{"NothingEscaped", "Q=\"%41\" <&>", ",", {{"Q", "\"%41\" <&>"}}},
        FieldListCase{"Base64PaddingKept", "CERT=MIIB==,K=v", ",", {{"CERT", "MIIB=="}, {"K", "v"}}},
        FieldListCase{"LongSeparator", "A=1;;B=2", ";;", {{"A", "1"}, {"B", "2"}}},
        FieldListCase{"SeparatorTailComparedWithoutCase", "A=1xB=2X", "x", {{"A", "1"}}},
        FieldListCase{"EmptySeparatorOneItem", "A=1,B=2", "", {{"A", "1,B=2"}}}),
    [](const testing::TestParamInfo<FieldListCase>& testCase) { return testCase.param.label; });

// Yields "F0=0,F1=1,…" with a trailing separator, which the TrailingSeparator case shows adds no
// item.
std::string numberedList(int items) {
  std::string list;
  for (int i = 0; i < items; ++i) list += "F" + std::to_string(i) + "=" + std::to_string(i) + ",";
  return list;
}

TEST(FormFieldLimit, TwentyItemsPassAndTwentyOneAreRefused) {
  // Twenty items pass and twenty-one are refused. Only items before the first empty one are
  // counted, so thirty after "A=1,," still pass.
  const auto twenty = formFieldsOf(numberedList(20), ",");
  ASSERT_TRUE(twenty.has_value());
  EXPECT_EQ(twenty->size(), 20u);
  EXPECT_EQ(twenty->back(), (FormField{"F19", "19"}));
  EXPECT_FALSE(formFieldsOf(numberedList(21), ",").has_value());
  // Items after an empty one do not count.
  EXPECT_TRUE(formFieldsOf("A=1,," + numberedList(30), ",").has_value());
}

// The dashed boundary line, ending in CRLF, that opens each part.
const std::string kBoundaryLine = "-----------------------------7d4a6d158c9\r\n";  // "--" and the boundary

TEST(MultipartBody, WorkedExampleHasTheDocumentedLengths) {
  const std::vector<FormField> fields = {{"A", "1"}};
  const std::string preamble = formPreamble(fields, "FIELD", "f.sig");
  const std::string expected = kBoundaryLine + "Content-Disposition: form-data; name=\"A\"\r\n\r\n1\r\n" + kBoundaryLine +
                               "Content-Disposition: form-data; name=\"FIELD\"; filename=\"f.sig\"\r\n"
                               "Content-Type: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
                               "application/x-shockwave-flash, application/vnd.ms-excel, application/msword, */*\r\n\r\n";
  EXPECT_EQ(preamble, expected);
  // For the one field A=1 with field name FIELD and file name f.sig, the preamble is 346 bytes and
  // the closing is 48.
  EXPECT_EQ(preamble.size(), 346u);
  EXPECT_EQ(formClosing(), "\r\n-----------------------------7d4a6d158c9--\r\n\r\n");
  EXPECT_EQ(formClosing().size(), 48u);
  EXPECT_EQ(kFormContentTypeHeader, "Content-Type: multipart/form-data; boundary=---------------------------7d4a6d158c9");
}

TEST(MultipartBody, WithoutFieldsOnlyTheFilePart) {
  const std::string preamble = formPreamble({}, "FIELD", "x.enc");
  EXPECT_TRUE(preamble.starts_with(kBoundaryLine + "Content-Disposition: form-data; name=\"FIELD\"; filename=\"x.enc\""));
  // Searching from offset 1 finds no second boundary line, so without fields the file part is the
  // only part.
  EXPECT_EQ(preamble.find(kBoundaryLine, 1), std::string::npos);
}

}  // namespace
}  // namespace vz::transfer
