// The estimate of the time left that progress windows show in their caption.
#pragma once

#include <cstdint>
#include <string>

namespace vz::progress {

// The caption for a job that has run elapsedSeconds and reached percent
// (1 to 100; above 100 counts as 100). Seconds left = elapsed / percent ×
// (100 − percent), cut to whole seconds, then:
//   below 60:    "预计剩余时间：%d 秒"
//   below 3600:  "预计剩余时间：%d 分 %d 秒"  (minutes, seconds)
//   otherwise:   "预计剩余时间：%d 小时 %d 秒" (hours, and the seconds past the
//                whole hours: 1 h 2 min 5 s reads "1 小时 125 秒")
// Empty for a percent of 0 or less: nothing can be estimated yet.
std::string timeLeftText(std::uint64_t elapsedSeconds, int percent);

}  // namespace vz::progress
