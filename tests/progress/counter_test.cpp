// The counter shared by a job's worker and its display thread.
#include <gtest/gtest.h>

#include <thread>

#include "progress/counter.h"

namespace vz::progress {
namespace {

// The cases pin the step from examples: 4095 gives 40 and 150 gives 1. Both 0 and 1 give 1, while
// 99 gives 99, and UINT64_MAX is expected to give exactly UINT64_MAX / 100.
TEST(Counter, StepIsAHundredthOfTheTotalAndNeverZero) {
  struct Case {
    std::uint64_t total;
    std::uint64_t step;
  };
  const std::vector<Case> cases = {
      {0, 1},   {1, 1},     {99, 99},   {100, 1},   {150, 1},
      {199, 1}, {200, 2},   {4095, 40}, {1048576, 10485},
      {524288001, 5242880}, {UINT64_MAX, UINT64_MAX / 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stepFor(c.total), c.step) << c.total;
    // A Counter must derive the same step as stepFor for every case.
    EXPECT_EQ(Counter(c.total).step(), c.step) << c.total;
  }
}

TEST(Counter, TakesWholeStepsAndKeepsTheRemainder) {
  Counter counter(1000);  // step 10
  // With step 10, 25 bytes give 2 steps and 5 bytes are carried over. Adding 4 leaves 9 bytes,
  // which is no step. One more byte makes 10, which gives 1 step.
  counter.add(25);
  EXPECT_EQ(counter.take().steps, 2u);
  counter.add(4);
  EXPECT_EQ(counter.take().steps, 0u);  // 9 bytes wait
  counter.add(1);
  EXPECT_EQ(counter.take().steps, 1u);
  EXPECT_EQ(counter.take().steps, 0u);
  counter.add(7168);
  counter.add(7168);
  // The remainder was 0 before these adds. 14336 / 10 is 1433 steps with 6 bytes carried, and
  // adding 4 more makes one step.
  EXPECT_EQ(counter.take().steps, 1433u);  // 14336 bytes: 1433 steps, 6 bytes left
  counter.add(4);
  EXPECT_EQ(counter.take().steps, 1u);
}

TEST(Counter, TheEndIsSeenTogetherWithTheLastBytes) {
  Counter counter(100);
  counter.add(40);
  EXPECT_FALSE(counter.take().finished);
  counter.add(60);
  // finish comes after the last add, so a single take reports both the 60 steps and the end.
  counter.finish();
  const Counter::Taken last = counter.take();
  EXPECT_EQ(last.steps, 60u);
  EXPECT_TRUE(last.finished);
  EXPECT_TRUE(counter.finished());
}

TEST(Counter, AFinishWakesAPausingDisplayAtOnce) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::seconds(20);
  // Both orders are covered: finish before the display pauses and finish while it is pausing.
  for (const bool finishFirst : {false, true}) {
    Counter counter(100);
    if (finishFirst) counter.finish();
    Clock::duration paused{};
    std::thread display([&] {
      const auto start = Clock::now();
      counter.pause(kPause);
      paused = Clock::now() - start;
    });
    if (!finishFirst) counter.finish();
    // join makes the thread's write of paused visible here before it is compared.
    display.join();
    // Woken, the pause ends in microseconds; unwoken, it would last all 20 s.
    EXPECT_LT(paused, kPause / 4) << (finishFirst ? "finished before the pause" : "finished during the pause");
  }
}

}  // namespace
}  // namespace vz::progress
