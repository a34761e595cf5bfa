// Message boxes: caption, text, icon, each button set, and how each way of
// closing a box is answered.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <thread>

#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/testing/operator.h"

namespace vz::ui {
namespace {

using testing::Operator;
using testing::Reply;

// One way of closing a box with a given icon and button set, and the Answer that showMessage must
// return for it.
struct BoxCase {
  const char* name;
  Icon icon;
  Buttons buttons;
  Reply reply;
  Answer expected;
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class MessageBoxAnswers : public ::testing::TestWithParam<BoxCase> {};

// The operator's single reply closes the box. The test then checks the returned answer and that
// exactly one box was recorded with the given caption, text and icon.
TEST_P(MessageBoxAnswers, ReturnTheButtonThatClosedTheBox) {
  const BoxCase& c = GetParam();
  Operator op;
  op.answer(c.reply);
  EXPECT_EQ(showMessage(nullptr, "印章管理", "请插入USBKEY后再试", c.icon, c.buttons), c.expected);
  EXPECT_EQ(op.shown(), std::vector<testing::Shown>{testing::box("印章管理", "请插入USBKEY后再试", c.icon)});
}

// Escape and the close box give the set's negative answer: Ok for Ok alone, Cancel for OkCancel,
// No for YesNo. The generator names each test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    EveryButtonSet, MessageBoxAnswers,
    ::testing::Values(
        BoxCase{"OkPressed", Icon::Warning, Buttons::Ok, Reply::press(Answer::Ok), Answer::Ok},
        BoxCase{"OkByText", Icon::Information, Buttons::Ok, Reply::press("确定"), Answer::Ok},
        BoxCase{"OkEscape", Icon::Warning, Buttons::Ok, Reply::escape(), Answer::Ok},
        BoxCase{"OkCloseBox", Icon::None, Buttons::Ok, Reply::closeBox(), Answer::Ok},
        BoxCase{"OkCancelOk", Icon::Question, Buttons::OkCancel, Reply::press(Answer::Ok), Answer::Ok},
        BoxCase{"OkCancelCancel", Icon::Question, Buttons::OkCancel, Reply::press("取消"), Answer::Cancel},
        BoxCase{"OkCancelEscape", Icon::Warning, Buttons::OkCancel, Reply::escape(), Answer::Cancel},
        BoxCase{"OkCancelCloseBox", Icon::Information, Buttons::OkCancel, Reply::closeBox(), Answer::Cancel},
        BoxCase{"YesNoYes", Icon::Question, Buttons::YesNo, Reply::press(Answer::Yes), Answer::Yes},
        BoxCase{"YesNoNoByText", Icon::Question, Buttons::YesNo, Reply::press("否(N)"), Answer::No},
        BoxCase{"YesNoEscape", Icon::Question, Buttons::YesNo, Reply::escape(), Answer::No},
        BoxCase{"YesNoCloseBox", Icon::None, Buttons::YesNo, Reply::closeBox(), Answer::No}),
    [](const ::testing::TestParamInfo<BoxCase>& testCase) { return std::string(testCase.param.name); });

// The buttons a box shows, in order, and which one Enter presses.
struct Layout {
  std::vector<std::string> texts;
  std::string defaultText;
};

Layout layoutOf(QWidget& window) {
  // A reference dynamic_cast throws std::bad_cast if the window is not a QMessageBox.
  auto& box = dynamic_cast<QMessageBox&>(window);
  Layout layout;
  for (QAbstractButton* button : box.buttons()) layout.texts.push_back(button->text().toStdString());
  // Sorting makes the comparison independent of the order in which Qt arranges the buttons for the
  // platform style.
  std::sort(layout.texts.begin(), layout.texts.end());
  // With no default button, defaultText stays empty.
  if (box.defaultButton() != nullptr) layout.defaultText = box.defaultButton()->text().toStdString();
  return layout;
}

void pressEnter(QWidget& window) {
  // The key goes to the focused widget, or to the box itself when nothing has focus.
  QWidget* focus = window.focusWidget() != nullptr ? window.focusWidget() : &window;
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(focus, &press);
}

TEST(MessageBox, ShowsChineseButtonsWithTheFirstOneAsDefault) {
  struct Case {
    Buttons buttons;
    std::vector<std::string> texts;  // sorted
    std::string defaultText;
    Answer enter;
  };
  const std::vector<Case> cases = {
      {Buttons::Ok, {"确定"}, "确定", Answer::Ok},
      {Buttons::OkCancel, {"取消", "确定"}, "确定", Answer::Ok},
      {Buttons::YesNo, {"否(&N)", "是(&Y)"}, "是(&Y)", Answer::Yes},
  };
  // For each button set the test reads the layout and then presses Enter. The answer must be the
  // one the default button stands for, e.g. Yes for YesNo.
  for (const Case& c : cases) {
    Layout seen;
    Operator op;
    // Both actions run while the box is open. The first only reads it, and the second closes it.
    op.answer(Reply::act([&](QWidget& box) { seen = layoutOf(box); }, "read the buttons")
                  .then(Reply::act(pressEnter, "press Enter")));
    EXPECT_EQ(showMessage(nullptr, "", "问题", Icon::Question, c.buttons), c.enter);
    // The expected texts are sorted again so that they compare with the sorted layout however the
    // case lists them.
    std::vector<std::string> sorted = c.texts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen.texts, sorted);
    EXPECT_EQ(seen.defaultText, c.defaultText);
  }
}

// Tags and an entity must reach a QLabel verbatim in PlainText format, and the recorded text must
// be the string as given.
TEST(MessageBox, ShowsMarkupAsPlainText) {
  const std::string text = "<b>印章</b> &amp; <a href=\"x\">链接</a>";
  bool shownLiterally = false;
  Operator op;
  op.answer(Reply::act(
                [&](QWidget& box) {
                  for (QLabel* label : box.findChildren<QLabel*>()) {
                    if (label->text().toStdString() == text && label->textFormat() == Qt::PlainText) shownLiterally = true;
                  }
                },
                "look at the text")
                .then(Reply::press(Answer::Ok)));
  showMessage(nullptr, "印章管理", text, Icon::Warning);
  EXPECT_TRUE(shownLiterally);
  EXPECT_EQ(op.boxes().at(0).text, text);
}

// The four replies are consumed in call order, so confirm returns true for the Yes and false for
// the No.
TEST(MessageBox, EverydayFormsCarryTheirIcons) {
  Operator op;
  op.answer({Reply::press(Answer::Ok), Reply::press(Answer::Ok), Reply::press(Answer::Yes), Reply::press(Answer::No)});
  warn(nullptr, "印章管理", "打开USBKEY失败");
  inform(nullptr, "印章管理", "印章删除成功！");
  EXPECT_TRUE(confirm(nullptr, "印章管理", "是否继续删除操作？"));
  EXPECT_FALSE(confirm(nullptr, "印章管理", "是否继续替换操作？"));
  EXPECT_EQ(op.shown(), (std::vector<testing::Shown>{
                            testing::box("印章管理", "打开USBKEY失败", Icon::Warning),
                            testing::box("印章管理", "印章删除成功！", Icon::Information),
                            testing::box("印章管理", "是否继续删除操作？", Icon::Question),
                            testing::box("印章管理", "是否继续替换操作？", Icon::Question),
                        }));
}

// showMessage on a worker thread must throw WrongThread with this message. If error stays empty,
// no exception was thrown.
TEST(MessageBox, RefusesToOpenOffTheGuiThread) {
  std::string error;
  std::thread worker([&] {
    try {
      showMessage(nullptr, "", "不应出现", Icon::Warning);
    } catch (const WrongThread& e) {
      error = e.what();
    }
  });
  worker.join();
  EXPECT_EQ(error, "a message box may only be used on the GUI thread");
}

}  // namespace
}  // namespace vz::ui
