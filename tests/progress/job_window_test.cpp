// The modal progress window running a job: its form, the display, cancel
// with its question, and the end of both threads before the call returns.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPalette>
#include <QProgressBar>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "progress/job.h"
#include "tests/progress/gated_work.h"
#include "tests/support/test_env.h"
#include "tests/progress/progress_window.h"
#include "ui/dialog_units.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"

namespace vz::progress_test {
namespace {

using progress::Job;
using ui::Answer;
using ui::Icon;
using ui::testing::Operator;
using ui::testing::Reply;
using ui::testing::Shown;

// The class name the operator matches the progress window by, both in answers and in the shown
// records.
const char kWindow[] = "CDialog_Progress";
// What the operator records when the window first appears, with the title set in its form.
const Shown kOpened = ui::testing::window(kWindow, "正在计算所需时间，请稍后......");
// The question box has no caption of its own, and the cancel paths are expected to open it.
const Shown kQuestion = ui::testing::box("", "是否要强制退出当前操作？", Icon::Question);

// Runs the GUI event loop until the condition holds; a test that would
// otherwise hang fails after a generous limit.
template <typename Condition>
void processUntil(Condition condition) {
  // The 60-second deadline only guards against a hang; normal conditions come true within a few
  // event-loop passes.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the condition never came true";
    // Each pass handles events for at most 20 ms and then rechecks the condition, so the worker's
    // queued updates reach the bar.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// Reads a task's name from its comm file under /proc.
std::string commandOf(const std::filesystem::path& task) {
  try {
    return vz::test::readFile(task / "comm");
  } catch (const std::runtime_error&) {
    // An empty name never matches the program's name, so a thread that vanished is simply left
    // out.
    return {};  // the thread ended while being listed
  }
}

// The threads that the program started itself (std::thread keeps the
// program's name; Qt names its own pooled threads).
std::set<std::string> threadsOfProcess() {
  // The process's own name; threads started with std::thread inherit it, so it serves as the
  // filter below.
  const std::string program = commandOf("/proc/self");
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // Each key is the task id, i.e. the directory name under /proc/self/task, so two snapshots
    // compare by thread identity.
    if (commandOf(entry.path()) == program) ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Joined threads leave the process's task list (the kernel may take a moment
// after the join to remove the entry).
void expectThreadsEnded(const std::set<std::string>& before) {
  // Polls until the set of program threads matches the snapshot taken before run(). A thread that
  // outlives run() makes this fail after processUntil's deadline.
  processUntil([&] { return threadsOfProcess() == before; });
}

// Shows that the display is running: the first step reaches the bar.
Reply firstStepShown(GatedWork& gated, CDialog_Progress& window, int percentOfOneStep) {
  // gated and window are captured by reference, so both must outlive the reply; every test keeps
  // them alive across window.run().
  return Reply::act(
      [&gated, &window, percentOfOneStep](QWidget&) {
        gated.release(1);
        // Waits for the bar itself rather than the step count, which proves the display thread
        // passed the progress on to the GUI.
        processUntil([&] { return window.bar().value() == percentOfOneStep; });
      },
      "release one step and wait for the bar");
}

TEST(ProgressWindow, FormFollowsItsResource) {
  GatedWork gated(1, 1);
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  // The expected form is given in dialog units and converted with the base units of the window's
  // own font, so the test holds for any font size.
  const ui::DialogBaseUnits base = ui::DialogBaseUnits::of(window.font());
  EXPECT_EQ(window.size(), base.toPixels(QSize(187, 22)));
  EXPECT_EQ(window.bar().geometry(), base.toPixels(QRect(7, 3, 173, 14)));
  EXPECT_EQ(window.bar().minimum(), 0);
  EXPECT_EQ(window.bar().maximum(), 100);
  EXPECT_EQ(window.windowTitle().toStdString(), "正在计算所需时间，请稍后......");
}

TEST(ProgressWindow, RunsTheJobAndClosesByItself) {
  // The total is 10 × 100 = 1000 bytes; each step reports 100 of them, and 100 / 1000 is 10 % of
  // the bar.
  GatedWork gated(10, 100);  // step 10 bytes: one work step is 10 %
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  const std::set<std::string> before = threadsOfProcess();
  Operator op;
  // One answer on the window: release the first step, wait for 10 % on the bar, then release the
  // other nine so the job ends and the window closes without further input.
  op.answer(firstStepShown(gated, window, 10).then(Reply::act([&](QWidget&) { gated.releaseAll(); })).in(kWindow));
  // run() returns only after the window has closed, so every check below sees the final state.
  window.run();
  EXPECT_FALSE(job.cancelled());
  EXPECT_EQ(job.resultCode(), 0u);
  EXPECT_FALSE(job.failure());
  EXPECT_EQ(gated.stepsDone(), 10);
  EXPECT_EQ(window.bar().value(), 100);
  // The last caption is the time-left text for a finished job.
  EXPECT_EQ(window.windowTitle().toStdString(), "预计剩余时间：0 秒");
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(op.shown(), std::vector<Shown>{kOpened});
  EXPECT_EQ(gated.liveResources(), 0);
  expectThreadsEnded(before);
}

TEST(ProgressWindow, OpensForAnEmptyJobAndClosesAtOnce) {
  bool ran = false;
  // A zero total still runs the work function once, as ran shows.
  Job job(0, [&](progress::Worker&) { ran = true; });
  CDialog_Progress window(job);
  const std::set<std::string> before = threadsOfProcess();
  Operator op;  // nothing to answer: the window closes by itself
  window.run();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(job.cancelled());
  EXPECT_EQ(job.resultCode(), 0u);
  EXPECT_EQ(op.shown(), std::vector<Shown>{kOpened});
  expectThreadsEnded(before);
}

TEST(ProgressWindow, CancelAnsweredNoGoesOnAndYesStopsTheWorker) {
  // 100 steps keep the job from finishing on its own; only three are ever released.
  GatedWork gated(100, 10);
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  const std::set<std::string> before = threadsOfProcess();
  Operator op;
  // The sequence is Escape, then No, then three steps run, then Escape again, then Yes. Each
  // answer is used by the next window the operator sees, in order.
  op.answer(Reply::escape().in(kWindow))
      .answer(Reply::press(Answer::No))
      .answer(Reply::act([&](QWidget&) {
                gated.release(3);
                // Blocks until the worker has finished the three steps, which shows that answering
                // No left the job running.
                gated.waitUntilDone(3);  // the job went on after No
              })
                  .then(Reply::escape())
                  .in(kWindow))
      .answer(Reply::press(Answer::Yes));
  // After Yes, the worker sits waiting for a fourth release; the stop token wakes it, and run
  // unwinds.
  window.run();
  EXPECT_TRUE(job.cancelled());
  EXPECT_EQ(job.resultCode(), progress::kCancelledCode);
  // Pins the cancel constant to its literal value as well, so a change to the constant is caught.
  EXPECT_EQ(job.resultCode(), 0x9003u);
  EXPECT_TRUE(job.workEnded());
  EXPECT_EQ(gated.stepsDone(), 3);
  EXPECT_EQ(gated.liveResources(), 0) << "the stopped worker released what it held";
  // held_ is free only if run returned, which shows the worker was stopped and not left blocked.
  EXPECT_TRUE(gated.lockIsFree());
  // The question appears once for each Escape: once answered No, once answered Yes.
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kOpened, kQuestion, kQuestion}));
  expectThreadsEnded(before);
}

TEST(ProgressWindow, TheCloseBoxAsksTheSameQuestion) {
  GatedWork gated(4, 25);
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  Operator op;
  // The close box opens the same question as Escape; after No, releasing every step lets the job
  // finish normally.
  op.answer(Reply::closeBox().in(kWindow))
      .answer(Reply::press(Answer::No))
      .answer(Reply::act([&](QWidget&) { gated.releaseAll(); }).in(kWindow));
  window.run();
  EXPECT_FALSE(job.cancelled());
  EXPECT_EQ(gated.stepsDone(), 4);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kOpened, kQuestion}));
}

// The job ends while the question is open: the display's close request must
// wait for the answer instead of closing the window under the box.

class JobEndsWhileAsking : public ::testing::TestWithParam<Answer> {};

TEST_P(JobEndsWhileAsking, TheJobStaysDoneWhateverTheAnswer) {
  GatedWork gated(5, 20);
  // Wraps the gated work so the job sets its own result code once every step is done.
  Job job(gated.total(), [&](progress::Worker& worker) {
    gated.work()(worker);
    worker.setResultCode(0);
  });
  CDialog_Progress window(job);
  bool displayDone = false;
  bool openAfterCloseRequest = false;
  QObject::connect(&window, &progress::JobWindow::displayFinished, [&] { displayDone = true; });
  const std::set<std::string> before = threadsOfProcess();
  Operator op;
  // Five steps of 20 bytes make 100 bytes, so one step shows as 20 %. Escape then opens the
  // question while the job is still running.
  op.answer(firstStepShown(gated, window, 20).then(Reply::escape()).in(kWindow))
      .answer(Reply::act([&](QWidget&) {
                gated.releaseAll();
                // Waits until the display has finished, which means the job ended while the box
                // was still open.
                processUntil([&] { return displayDone; });
                // One more pass handles any close request queued when the display finished, before
                // visibility is read.
                QCoreApplication::processEvents();
                openAfterCloseRequest = window.isVisible();
              }, "finish the job under the question")
                  .then(Reply::press(GetParam())));
  window.run();
  EXPECT_TRUE(openAfterCloseRequest) << "the window closed under the question";
  EXPECT_FALSE(job.cancelled());
  EXPECT_EQ(job.resultCode(), 0u);
  EXPECT_EQ(gated.stepsDone(), 5);
  EXPECT_EQ(window.bar().value(), 100);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kOpened, kQuestion}));
  expectThreadsEnded(before);
}

INSTANTIATE_TEST_SUITE_P(BothAnswers, JobEndsWhileAsking, ::testing::Values(Answer::Yes, Answer::No),
                         [](const ::testing::TestParamInfo<Answer>& testCase) {
                           // Gives the two instances readable names ending in Yes and No.
                           return testCase.param == Answer::Yes ? std::string("Yes") : std::string("No");
                         });

TEST(ProgressWindow, EscapeAfterTheWorkHasEndedClosesWithoutAsking) {
  GatedWork gated(2, 50);
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  Operator op;
  // The GUI thread waits without processing events, so the display's close
  // request is still queued when Escape arrives.
  op.answer(Reply::act([&](QWidget&) {
              // The busy wait keeps the GUI thread from handling events, so the window has not yet
              // seen that the work ended.
              gated.releaseAll();
              while (!job.workEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            })
                .then(Reply::escape())
                .in(kWindow));
  window.run();
  EXPECT_FALSE(job.cancelled());
  EXPECT_EQ(gated.stepsDone(), 2);
  EXPECT_EQ(op.shown(), std::vector<Shown>{kOpened});
}

TEST(ProgressWindow, AFailureOfTheWorkReachesTheCaller) {
  // The work reports 100 of 300 bytes, sets a result code and then throws, so the job ends through
  // the failure path.
  Job job(300, [](progress::Worker& worker) {
    worker.processed(100);
    worker.setResultCode(0x900C);
    throw std::runtime_error("指定的文件不存在或无法操作此文件");
  });
  CDialog_Progress window(job);
  Operator op;
  window.run();
  ASSERT_TRUE(job.failure());
  // The inner catch checks the message and rethrows, so EXPECT_THROW still checks the exception's
  // type.
  EXPECT_THROW(
      {
        try {
          std::rethrow_exception(job.failure());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "指定的文件不存在或无法操作此文件");
          throw;
        }
      },
      std::runtime_error);
  // The result code set before the throw survives the failure.
  EXPECT_EQ(job.resultCode(), 0x900Cu);
  EXPECT_FALSE(job.cancelled());
}

TEST(ProgressWindow, OtherWaysOfClosingAreACancelToo) {
  GatedWork gated(3, 1);
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  Operator op;
  // Calling accept() directly goes through the same question as Escape, and Yes cancels the job.
  op.answer(Reply::act([](QWidget& w) { static_cast<QDialog&>(w).accept(); }, "accept()").in(kWindow))
      .answer(Reply::press(Answer::Yes));
  window.run();
  EXPECT_TRUE(job.cancelled());
  EXPECT_EQ(gated.liveResources(), 0);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kOpened, kQuestion}));
}

TEST(ProgressWindow, Screenshot) {
  // Four steps of 25 bytes: releasing two puts the bar at 50 %.
  GatedWork gated(4, 25);
  Job job(gated.total(), gated.work());
  CDialog_Progress window(job);
  const std::filesystem::path png = ui::testing::screenshotPath("progress_window_half");
  Operator op;
  op.answer(Reply::act([&](QWidget&) {
              gated.release(2);
              // The grab comes only after the bar shows 50 %; releasing the rest afterwards lets
              // run() return.
              processUntil([&] { return window.bar().value() == 50; });
            })
                .then(Reply::grab(png))
                .then(Reply::act([&](QWidget&) { gated.releaseAll(); }))
                .in(kWindow));
  window.run();

  // The picture is the window, and its bar is half filled: the left quarter of
  // the groove in the highlight colour, the right quarter not.
  const QImage image(QString::fromStdString(png.string()));
  ASSERT_FALSE(image.isNull()) << png;
  // The picture is taken in device pixels, so its size is the window's size scaled by the device
  // pixel ratio.
  EXPECT_EQ(image.size(), window.size() * window.devicePixelRatio());
  // The bar's rectangle in window coordinates, the frame the picture is sampled in.
  const QRect bar(window.bar().mapTo(&window, QPoint(0, 0)), window.bar().size());
  const QColor highlight = window.bar().palette().color(QPalette::Highlight);
  const auto highlighted = [&](double from, double to) {
    int hits = 0, all = 0;
    for (int x = bar.left() + int(bar.width() * from); x < bar.left() + int(bar.width() * to); ++x) {
      // Only the middle half of the bar's height is sampled, which keeps the groove's border out
      // of the count.
      for (int y = bar.top() + bar.height() / 4; y < bar.bottom() - bar.height() / 4; ++y, ++all) {
        const QColor pixel = image.pixelColor(x, y);
        // A pixel counts as highlighted when the summed RGB difference from the palette's
        // highlight colour is under 90.
        hits += std::abs(pixel.red() - highlight.red()) + std::abs(pixel.green() - highlight.green()) +
                    std::abs(pixel.blue() - highlight.blue()) < 90;
      }
    }
    // An empty sample area gives 0.0 instead of dividing by zero.
    return all == 0 ? 0.0 : double(hits) / all;
  };
  // With a 200-pixel bar, 0.05 to 0.3 samples columns 10 to 59, well inside the filled half.
  EXPECT_GT(highlighted(0.05, 0.3), 0.8) << "the filled half";
  EXPECT_LT(highlighted(0.7, 0.95), 0.05) << "the empty half";
}

}  // namespace
}  // namespace vz::progress_test
