// The display algorithm against a counter fed by the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "progress/display.h"

namespace vz::progress {
namespace {

// Everything the display sends, in order; the test waits for what it expects.
class RecordingSink : public DisplaySink {
 public:
  // Each sink call is recorded under the mutex and then wakes any waiting test thread.
  void showTimeLeft(const std::string& caption) override { record([&] { captions_.push_back(caption); }); }
  void showPercent(int percent) override { record([&] { percents_.push_back(percent); }); }
  void requestClose() override {
    record([&] {
      ++closes_;
      // Resetting to 0 here means a later nonzero count shows that something was sent after the
      // close request.
      eventsAfterClose_ = 0;
    });
  }

  void waitForPercent(int percent) {
    std::unique_lock lock(mutex_);
    // The wait uses >= because one pass of the display can jump past several percents at once.
    changed_.wait(lock, [&] { return !percents_.empty() && percents_.back() >= percent; });
  }
  void waitForClose() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closes_ > 0; });
  }

  std::vector<int> percents() const {
    std::lock_guard lock(mutex_);
    return percents_;
  }
  std::vector<std::string> captions() const {
    std::lock_guard lock(mutex_);
    return captions_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  int eventsAfterClose() const {
    std::lock_guard lock(mutex_);
    return eventsAfterClose_;
  }

 private:
  template <typename Fn>
  void record(Fn change) {
    {
      std::lock_guard lock(mutex_);
      ++eventsAfterClose_;
      change();
    }
    // The notify comes after the lock is released, so woken waiters do not block again on the
    // mutex.
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> percents_;
  std::vector<std::string> captions_;
  int closes_ = 0;
  int eventsAfterClose_ = 0;
};

class DisplayThread {
 public:
  // counter and sink are taken by reference, so they must outlive the thread; every test declares
  // them before its DisplayThread. The destructor joins, so leaving the scope blocks until
  // runDisplay returns, which the tests ensure by calling finish first.
  DisplayThread(Counter& counter, RecordingSink& sink, std::chrono::milliseconds pause = kDisplayPause)
      : thread_([&counter, &sink, pause] { runDisplay(counter, sink, pause); }) {}
  ~DisplayThread() { thread_.join(); }

 private:
  std::thread thread_;
};

bool allAreEstimates(const std::vector<std::string>& captions) {
  for (const std::string& caption : captions) {
    // rfind at position 0 acts as a starts-with check. An empty caption list counts as false.
    if (caption.rfind("预计剩余时间：", 0) != 0) return false;
  }
  return !captions.empty();
}

TEST(Display, AdvancesByWholeStepsAndKeepsTheRemainderForLater) {
  // Bytes accumulate: 250 is 25 steps. Adding 15 makes 265, which is 26 steps with 5 carried.
  // Adding 5 makes 270, or 27%. Adding 725 makes 995, which shows 99%, and the final 5 reach 100%.
  Counter counter(1000);  // step 10
  RecordingSink sink;
  {
    DisplayThread display(counter, sink);
    counter.add(250);
    sink.waitForPercent(25);
    counter.add(15);
    sink.waitForPercent(26);
    counter.add(5);
    sink.waitForPercent(27);
    counter.add(725);
    sink.waitForPercent(99);
    counter.add(5);
    counter.finish();
    sink.waitForClose();
  }
  // Exactly one percent per wait shows that the carried bytes never produce an extra or repeated
  // update.
  EXPECT_EQ(sink.percents(), (std::vector<int>{25, 26, 27, 99, 100}));
  EXPECT_TRUE(allAreEstimates(sink.captions()));
  EXPECT_EQ(sink.captions().back(), "预计剩余时间：0 秒");
  EXPECT_EQ(sink.closes(), 1);
  EXPECT_EQ(sink.eventsAfterClose(), 0) << "the close request comes last";
}

TEST(Display, StopsAtAHundredPercentWhenStepsAddUpToMore) {
  // 60 bytes show 60%. After 90 more, 150 steps are done, and the display shows 100 rather than
  // 150.
  Counter counter(150);  // step 1: 150 steps in all
  RecordingSink sink;
  {
    DisplayThread display(counter, sink);
    counter.add(60);
    sink.waitForPercent(60);
    counter.add(90);
    sink.waitForPercent(100);
    // There is no waitForClose here, because the DisplayThread destructor's join waits for the
    // close.
    counter.finish();
  }
  EXPECT_EQ(sink.percents(), (std::vector<int>{60, 100}));
  EXPECT_EQ(sink.captions().back(), "预计剩余时间：0 秒");
  EXPECT_EQ(sink.closes(), 1);
}

TEST(Display, ShowsTheLastBytesOfAJobThatEndsWhileItPauses) {
  Counter counter(1000);
  RecordingSink sink;
  {
    // With an hour-long pause, this test ends promptly only because finish wakes the display.
    DisplayThread display(counter, sink, std::chrono::hours(1));
    counter.add(10);
    sink.waitForPercent(1);
    counter.add(990);
    counter.finish();  // wakes the display out of its hour-long pause
  }
  // The last 990 bytes still appear as 100% before the window is closed.
  EXPECT_EQ(sink.percents(), (std::vector<int>{1, 100}));
  EXPECT_EQ(sink.closes(), 1);
  EXPECT_EQ(sink.eventsAfterClose(), 0);
}

TEST(Display, AJobThatEndedBeforeTheDisplayStartedOnlyClosesTheWindow) {
  struct Case {
    std::uint64_t total;
    std::uint64_t processed;
  };
  // Both an empty job and a fully processed one finish before the display thread starts, so the
  // display only requests the close.
  for (const Case& c : {Case{0, 0}, Case{500, 500}}) {
    Counter counter(c.total);
    counter.add(c.processed);
    counter.finish();
    RecordingSink sink;
    { DisplayThread display(counter, sink); }
    EXPECT_TRUE(sink.percents().empty());
    EXPECT_TRUE(sink.captions().empty());
    EXPECT_EQ(sink.closes(), 1);
  }
}

TEST(Display, NoEstimateWhileNoStepIsDone) {
  Counter counter(1000);
  RecordingSink sink;
  {
    DisplayThread display(counter, sink);
    // 9 bytes are below the step of 10, so no percent and no time estimate are ever shown.
    counter.add(9);  // below one step
    counter.finish();
    sink.waitForClose();
  }
  EXPECT_TRUE(sink.percents().empty());
  EXPECT_TRUE(sink.captions().empty());
}

}  // namespace
}  // namespace vz::progress
