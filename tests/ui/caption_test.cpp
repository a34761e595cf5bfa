// The title a person reads on a window: an empty caption given through ui/
// stays empty, where Qt would show the application's name, and the scripted
// operator records the title as shown. (The X title itself is checked under
// Xvfb by tests/atspi/harness_test.py.)
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <functional>

#include "ui/message_box.h"
#include "ui/testing/operator.h"
#include "ui/window.h"

namespace vz::ui::testing {
namespace {

struct TitleCase {
  const char* name;
  std::function<void()> open;  // opens one window, which the operator closes
  Shown expected;  // an empty caption here with applicationName set: the application's name
  bool applicationName = false;
};

void PrintTo(const TitleCase& c, std::ostream* out) { *out << c.name; }

void openDialog(const std::function<void(QDialog&)>& prepare, bool throughUi) {
  QDialog dialog;
  prepare(dialog);
  if (throughUi) {
    runModal(dialog);
  } else {
    dialog.exec();
  }
}

class ShownTitles : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ShownTitles, AreRecordedAsAPersonReadsThem) {
  Operator op;
  op.answer(Reply::escape());
  GetParam().open();
  Shown expected = GetParam().expected;
  if (GetParam().applicationName) expected.caption = QCoreApplication::applicationName().toStdString();
  ASSERT_EQ(op.shown().size(), 1u);
  EXPECT_EQ(op.shown().front(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Captions, ShownTitles,
    ::testing::Values(
        TitleCase{"EmptyBoxCaption", [] { confirm(nullptr, "", "是否取消"); }, box("", "是否取消", Icon::Question)},
        TitleCase{"BoxCaption", [] { warn(nullptr, "印章管理", "写入失败"); },
                  box("印章管理", "写入失败", Icon::Warning)},
        TitleCase{"EmptyCaptionThroughRunModal", [] { openDialog([](QDialog&) {}, true); }, window("QDialog", "")},
        TitleCase{"CaptionThroughRunModal",
                  [] { openDialog([](QDialog& d) { d.setWindowTitle("选择证书"); }, true); },
                  window("QDialog", "选择证书")},
        TitleCase{"EmptyCaptionGivenWithSetCaption",
                  [] { openDialog([](QDialog& d) { setCaption(d, ""); }, false); }, window("QDialog", "")},
        TitleCase{"CaptionChangedToEmptyLater",
                  [] { openDialog([](QDialog& d) { setCaption(d, "正在下载"); d.setWindowTitle(""); }, false); },
                  window("QDialog", "")},
        // A window that bypasses ui/ shows what Qt puts in place of an empty caption.
        TitleCase{"EmptyCaptionOutsideUi", [] { openDialog([](QDialog&) {}, false); },
                  window("QDialog", ""), true}),
    [](const ::testing::TestParamInfo<TitleCase>& item) { return std::string(item.param.name); });

TEST(ShownTitle, CarriesTheDisplayNameAHostSets) {
  QDialog titled;
  titled.setWindowTitle("选择证书");
  QDialog untitled;
  setCaption(untitled, "");
  QGuiApplication::setApplicationDisplayName("签章宿主");
  EXPECT_EQ(shownTitle(titled), "选择证书 \u2014 签章宿主");
  EXPECT_EQ(shownTitle(untitled), "");
  // Qt keeps a display name once set; an empty one adds nothing to a title.
  QGuiApplication::setApplicationDisplayName("");
  EXPECT_EQ(shownTitle(titled), "选择证书");
}

}  // namespace
}  // namespace vz::ui::testing
