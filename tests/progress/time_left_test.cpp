// The time-left captions of progress windows.
#include <gtest/gtest.h>

#include "progress/time_left.h"

namespace vz::progress {
namespace {

TEST(TimeLeft, CaptionForElapsedTimeAndPercent) {
  struct Case {
    std::uint64_t elapsed;
    int percent;
    std::string caption;
  };
  const std::vector<Case> cases = {
      {0, 1, "预计剩余时间：0 秒"},
      {10, 50, "预计剩余时间：10 秒"},
      {59, 50, "预计剩余时间：59 秒"},
      {1, 3, "预计剩余时间：32 秒"},          // 32.33 cut to whole seconds
      {10, 99, "预计剩余时间：0 秒"},          // 0.10
      {60, 50, "预计剩余时间：1 分 0 秒"},
      {1, 1, "预计剩余时间：1 分 39 秒"},      // 99 s
      {2, 3, "预计剩余时间：1 分 4 秒"},       // 64.67
      {3599, 50, "预计剩余时间：59 分 59 秒"},
      {3600, 50, "预计剩余时间：1 小时 0 秒"},
      {3725, 50, "预计剩余时间：1 小时 125 秒"},  // 1 h 2 min 5 s: hours and the seconds past them
      {7325, 50, "预计剩余时间：2 小时 125 秒"},
      {36, 1, "预计剩余时间：59 分 24 秒"},     // 3564 s
      {37, 1, "预计剩余时间：1 小时 63 秒"},    // 3663 s
      {5, 100, "预计剩余时间：0 秒"},
      {5, 150, "预计剩余时间：0 秒"},           // beyond 100 counts as 100
      {1000000000, 1, "预计剩余时间：27500000 小时 0 秒"},  // no overflow of the seconds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeLeftText(c.elapsed, c.percent), c.caption) << c.elapsed << " s at " << c.percent << " %";
  }
}

TEST(TimeLeft, NothingToEstimateBeforeTheFirstPercent) {
  EXPECT_EQ(timeLeftText(100, 0), "");
  EXPECT_EQ(timeLeftText(100, -5), "");
}

}  // namespace
}  // namespace vz::progress
