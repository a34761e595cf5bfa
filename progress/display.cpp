/*
 * Runs the progress display loop on its own thread, turning counter steps into a capped percent
 * and a time-left caption for the sink.
 */
#include "progress/display.h"

#include "progress/time_left.h"

namespace vz::progress {
namespace {

std::uint64_t nowInWholeSeconds() {
  const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
}

int advanced(int percent, std::uint64_t steps) {
  // Checking steps first means a very large step count cannot wrap the sum below.
  if (steps >= 100) return 100;
  const std::uint64_t sum = static_cast<std::uint64_t>(percent) + steps;
  return sum >= 100 ? 100 : static_cast<int>(sum);
}

}  // namespace

void runDisplay(Counter& counter, DisplaySink& sink, std::chrono::milliseconds pause) {
  const std::uint64_t start = nowInWholeSeconds();
  if (counter.finished()) {
    sink.requestClose();
    return;
  }
  int percent = 0;
  std::string caption;
  for (;;) {
    // The first take happens before any pause, so bytes added before the display started show at
    // once.
    const Counter::Taken taken = counter.take();
    // Both times are whole seconds, so a job under one second reports an elapsed time of 0.
    const std::uint64_t elapsed = nowInWholeSeconds() - start;
    const int before = percent;
    percent = advanced(percent, taken.steps);
    if (percent > 0) {
      std::string text = timeLeftText(elapsed, percent);
      if (text != caption) {
        caption = std::move(text);
        sink.showTimeLeft(caption);
      }
    }
    if (percent != before) sink.showPercent(percent);
    // The steps taken in this same pass were already shown, so the last bytes of a finished job
    // reach the bar before close is requested.
    if (taken.finished) {
      sink.requestClose();
      return;
    }
    counter.pause(pause);
  }
}

}  // namespace vz::progress
