// The scripted operator: every kind of reply, the record, and the failures
// that keep a test from hanging on a window nobody answers.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "tests/ui/example_dialog.h"
#include "ui/message_box.h"
#include "ui/testing/operator.h"
#include "ui/window.h"

namespace vz::ui::testing {
namespace {

using ui_test::CDialog_Example;

// The default list for the example window; its three entries are why the action test below expects
// the failure text "the list has 3 lines".
const QStringList kLines = {"张三 / 演示 CA / 签名", "李四 / 演示 CA / 加密", "王五 / 演示 CA / 加密|签名"};

// Every field is overwritten by runExample; the -1 defaults never reach a test.
struct Outcome {
  int result = -1;
  int chosen = -1;
  int clicked = -1;
  std::string typed;
};

// Runs the window modally with whatever replies the current Operator has queued, then reads the
// outcome from the window after it has closed, so each field holds the window's final state.
Outcome runExample(const QStringList& lines = kLines) {
  CDialog_Example dialog(lines);
  Outcome outcome;
  outcome.result = runModal(dialog);
  outcome.chosen = dialog.chosenLine();
  outcome.clicked = dialog.clickedLine();
  outcome.typed = dialog.typedText().toStdString();
  return outcome;
}

// One chained reply acts twice in the same window: a double-click, then OK. pending() of 0 shows
// it was used up, and shown() records the window by class name and title.
TEST(Operator, DoubleClickRecordsTheLineAndOkConfirms) {
  Operator op;
  op.answer(Reply::doubleClickLine(2).then(Reply::press(Answer::Ok)));
  const Outcome outcome = runExample();
  EXPECT_EQ(outcome.result, QDialog::Accepted);
  EXPECT_EQ(outcome.chosen, 2);
  EXPECT_EQ(op.shown(), std::vector<Shown>{window("CDialog_Example", "选择一行")});
  EXPECT_EQ(op.pending(), 0u);
}

// A single click only selects: clickedLine becomes 1 while chosenLine stays -1. Pressing the
// button by its label accepts just as Answer::Ok does.
TEST(Operator, SingleClickSelectsWithoutChoosing) {
  Operator op;
  op.answer(Reply::clickLine(1).then(Reply::press("确定")));
  const Outcome outcome = runExample();
  EXPECT_EQ(outcome.result, QDialog::Accepted);
  EXPECT_EQ(outcome.clicked, 1);
  EXPECT_EQ(outcome.chosen, -1);
}

// Each case first types other text, so a match with expected shows that typing replaces the
// field's contents. In the last case 22 characters go in and 20 are kept.
TEST(Operator, TypesIntoTheEditFieldKeyByKey) {
  struct Case {
    std::string typed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"123456", "123456"},
      {"印章管理 𠀀", "印章管理 𠀀"},  // a character outside the basic plane stays whole
      {"一二三四五六七八九十一二三四五六七八九十多余", "一二三四五六七八九十一二三四五六七八九十"},  // the field takes 20
  };
  for (const Case& c : cases) {
    Operator op;
    op.answer(Reply::type("旧的文字").then(Reply::type(c.typed)).then(Reply::press(Answer::Ok)));
    EXPECT_EQ(runExample().typed, c.expected);
  }
}

// Only OK accepts. Cancel, whether named by role or by label, Escape and the close box all reject.
// describe() labels whichever case fails.
TEST(Operator, EveryWayOfClosingAWindow) {
  struct Case {
    Reply reply;
    int result;
  };
  const std::vector<Case> cases = {
      {Reply::press(Answer::Ok), QDialog::Accepted},       // IDOK
      {Reply::press(Answer::Cancel), QDialog::Rejected},   // IDCANCEL
      {Reply::press("取消"), QDialog::Rejected},
      {Reply::escape(), QDialog::Rejected},
      {Reply::closeBox(), QDialog::Rejected},
  };
  for (const Case& c : cases) {
    Operator op;
    op.answer(c.reply);
    EXPECT_EQ(runExample().result, c.result) << c.reply.describe();
  }
}

// The first chain's check opens an information box showing the typed text, answered by the plain
// OK. The window stays open, so the next chain names it by class name, and the final chain names
// it by title. The expected record lists the window once and one box per check, and the typed text
// is the second one.
TEST(Operator, ActsAgainOnAWindowThatStaysOpenWhenTheReplyNamesIt) {
  Operator op;
  op.answer(Reply::type("张三").then(Reply::press("检查(C)")))
      .answer(Reply::press(Answer::Ok))
      .answer(Reply::type("李四").then(Reply::press("检查")).in("CDialog_Example"))
      .answer(Reply::escape())
      .answer(Reply::doubleClickLine(0).then(Reply::press(Answer::Ok)).in("选择一行"));
  const Outcome outcome = runExample();
  EXPECT_EQ(outcome.result, QDialog::Accepted);
  EXPECT_EQ(outcome.chosen, 0);
  EXPECT_EQ(outcome.typed, "李四");
  EXPECT_EQ(op.shown(), (std::vector<Shown>{
                            window("CDialog_Example", "选择一行"),
                            box("示例", "张三", Icon::Information),
                            box("示例", "李四", Icon::Information),
                        }));
}

// No runModal here: the window is shown modelessly and a local loop ends on finished. The replies
// still act on it, including one named for it after the box has closed.
TEST(Operator, DrivesAWindowThatIsNotModal) {
  Operator op;
  op.answer(Reply::type("甲").then(Reply::press("检查")))
      .answer(Reply::press(Answer::Ok))
      .answer(Reply::doubleClickLine(1).then(Reply::press(Answer::Ok)).in("CDialog_Example"));
  CDialog_Example dialog(kLines);
  QEventLoop loop;
  QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
  dialog.show();
  loop.exec();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.chosenLine(), 1);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CDialog_Example", "选择一行"), box("示例", "甲", Icon::Information)}));
}

// The failures the statement adds to the running test, intercepted.
std::vector<std::string> failuresDuring(const std::function<void()>& statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The statement runs while the fake reporter intercepts this thread's failures. They are
    // collected instead of reported, so an expected failure does not fail the test running it.
    statement();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

// Matches when text appears anywhere in the message, so a test need not spell out the whole
// failure.
MATCHER_P(Says, text, "") { return arg.find(text) != std::string::npos; }
using ::testing::ElementsAre;

// With nothing queued, the window is still recorded and closed as rejected. Its one failure is
// both reported, and intercepted here, and kept in op.failures().
TEST(Operator, AWindowWithNoReplyFailsTheTestAndIsClosed) {
  Operator op;
  int result = -2;
  EXPECT_THAT(failuresDuring([&] { result = runExample().result; }),
              ElementsAre(Says("CDialog_Example \"选择一行\" opened with no reply queued")));
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_EQ(op.failures().size(), 1u);
  EXPECT_EQ(op.shown(), std::vector<Shown>{window("CDialog_Example", "选择一行")});
}

// answer starts at Yes, so getting No back shows the unanswered Yes/No box was closed through its
// escape button.
TEST(Operator, ABoxWithNoReplyIsClosedThroughItsEscapeButton) {
  Operator op;
  Answer answer = Answer::Yes;
  EXPECT_THAT(failuresDuring([&] { answer = showMessage(nullptr, "印章管理", "是否继续？", Icon::Question, Buttons::YesNo); }),
              ElementsAre(Says("QMessageBox \"印章管理\" saying \"是否继续？\" opened with no reply queued")));
  EXPECT_EQ(answer, Answer::No);
}

// The Operator lives inside the lambda so that the failure raised when it is destroyed, about the
// unused reply, is intercepted too. The two messages are expected in this order.
TEST(Operator, AReplyForAnotherWindowFailsTheOneThatOpens) {
  std::vector<Shown> shown;
  EXPECT_THAT(failuresDuring([&] {
                Operator op;
                op.answer(Reply::press(Answer::Ok).in("CDlgChooseCert"));
                EXPECT_EQ(runExample().result, QDialog::Rejected);
                shown = op.shown();
              }),
              ElementsAre(Says("CDialog_Example \"选择一行\" opened while the next reply (press OK in CDlgChooseCert) "
                               "waits for CDlgChooseCert"),
                          Says("1 replies were never used:\n  press OK in CDlgChooseCert")));
  EXPECT_EQ(shown.size(), 1u);
}

// Every case must produce exactly its own failure text and leave the window rejected. The last
// case disables OK through act before pressing it.
TEST(Operator, AnActionThatCannotBeDoneFailsAndClosesTheWindow) {
  struct Case {
    Reply reply;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {Reply::doubleClickLine(7), "line 7 does not exist; the list has 3 lines"},
      {Reply::press("导入USBKEY"), "no button \"导入USBKEY\"; buttons: \"检查(&C)\", \"确定\", \"取消\""},
      {Reply::press(Answer::Yes), "no Yes button"},
      {Reply::type("x").on("pinEdit"), "no edit field \"pinEdit\""},
      {Reply::act([](QWidget& w) { static_cast<CDialog_Example&>(w).form.IDOK->setEnabled(false); })
           .then(Reply::press(Answer::Ok)),
       "button OK is disabled"},
  };
  for (const Case& c : cases) {
    Operator op;
    op.answer(c.reply);
    int result = -2;
    EXPECT_THAT(failuresDuring([&] { result = runExample().result; }), ElementsAre(Says(c.failure)));
    EXPECT_EQ(result, QDialog::Rejected) << c.reply.describe();
  }
}

// The typing reply is used, but nothing closes the window. After 200 ms with no reply for it, the
// operator fails the test and rejects the window.
TEST(Operator, AWindowLeftOpenWithNothingForItFailsAfterTheIdleLimit) {
  Operator op;
  op.setIdleLimit(std::chrono::milliseconds(200));
  op.answer(Reply::type("只输入，不关闭"));
  int result = -2;
  EXPECT_THAT(failuresDuring([&] { result = runExample().result; }),
              ElementsAre(Says("CDialog_Example \"选择一行\" stayed open with no reply for it")));
  EXPECT_EQ(result, QDialog::Rejected);
}

// A window that closes by itself shortly after it opens.
class SelfClosing : public QDialog {
 public:
  SelfClosing() {
    setWindowTitle("正在上传");
    // The test below shows the effect of this mark: the operator leaves such a window alone unless
    // a reply names it.
    markAutonomous(*this);
  }
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    // The zero-delay timer fires once the loop runs after showing. The isVisible check skips the
    // accept when a reply has already closed the window, which is how the second run ends
    // Rejected.
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) accept();
    });
  }
};

// The unnamed OK stays pending through the self-closing window (count 1) and then answers the box.
// A reply named by title acts before the window closes itself, and so it rejects the window.
TEST(Operator, LeavesASelfClosingWindowAloneUnlessTheReplyNamesIt) {
  Operator op;
  op.answer(Reply::press(Answer::Ok));  // for the box after the window
  SelfClosing upload;
  EXPECT_EQ(runModal(upload), QDialog::Accepted);
  EXPECT_EQ(op.pending(), 1u);
  inform(nullptr, "印章申请", "上传成功");
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("QDialog", "正在上传"),
                                            box("印章申请", "上传成功", Icon::Information)}));

  op.answer(Reply::escape().in("正在上传"));
  SelfClosing named;
  EXPECT_EQ(runModal(named), QDialog::Rejected);
  EXPECT_EQ(op.pending(), 0u);
}

// While inner exists, it alone answers and records. outer's queue and record stay untouched until
// inner is destroyed.
TEST(Operator, TheNewestOperatorActsWhileTheOuterOneWaits) {
  Operator outer;
  outer.answer(Reply::press(Answer::No));
  {
    Operator inner;
    inner.answer(Reply::press(Answer::Yes));
    EXPECT_TRUE(confirm(nullptr, "", "内层？"));
    EXPECT_EQ(inner.shown().size(), 1u);
  }
  EXPECT_TRUE(outer.shown().empty());
  EXPECT_FALSE(confirm(nullptr, "", "外层？"));
  EXPECT_EQ(outer.shown(), std::vector<Shown>{box("", "外层？", Icon::Question)});
}

}  // namespace
}  // namespace vz::ui::testing
