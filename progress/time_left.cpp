/*
 * Formats the estimate of the time left for a progress caption.
 */
#include "progress/time_left.h"

#include <algorithm>

namespace vz::progress {

std::string timeLeftText(std::uint64_t elapsedSeconds, int percent) {
  if (percent <= 0) return {};
  percent = std::min(percent, 100);
  // For example, 30 seconds elapsed at 20 percent gives 30 / 20 × 80 = 120 seconds, shown as "2 分
  // 0 秒".
  const double left = static_cast<double>(elapsedSeconds) / percent * (100 - percent);
  const auto seconds = static_cast<std::uint64_t>(left);
  const std::string prefix = "预计剩余时间：";
  if (seconds < 60) return prefix + std::to_string(seconds) + " 秒";
  if (seconds < 3600) return prefix + std::to_string(seconds / 60) + " 分 " + std::to_string(seconds % 60) + " 秒";
  return prefix + std::to_string(seconds / 3600) + " 小时 " + std::to_string(seconds % 3600) + " 秒";
}

}  // namespace vz::progress
