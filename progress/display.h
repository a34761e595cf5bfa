// The display thread of a progress job: turns the counter into bar percents
// and time-left captions until the job ends, then asks the window to close.
// Shared by every progress window (the crypto module's jobs, downloads).
#pragma once

#include <chrono>
#include <string>

#include "progress/counter.h"

namespace vz::progress {

// Pause between two passes: the display wakes at once when the job ends.
inline constexpr std::chrono::milliseconds kDisplayPause{100};

// Where the display thread sends what it computes. Called on the display
// thread: a window implementation queues the changes to the GUI thread.
class DisplaySink {
 public:
  virtual ~DisplaySink() = default;
  virtual void showTimeLeft(const std::string& caption) = 0;
  virtual void showPercent(int percent) = 0;
  virtual void requestClose() = 0;
};

// Runs the display algorithm on the calling thread until the counter is
// finished:
// 1. Note the start (whole seconds). A job already finished: request close, end.
// 2. Each pass: take k whole steps from the counter; percent += k, at most
//    100; when percent > 0 the caption shows timeLeftText(elapsed, percent);
//    a changed percent goes to the bar; a finished job: request close, end.
//    Then pause (up to pause, less when the job ends).
// A caption or percent that has not changed since the last pass is not sent
// again.
void runDisplay(Counter& counter, DisplaySink& sink, std::chrono::milliseconds pause = kDisplayPause);

}  // namespace vz::progress
