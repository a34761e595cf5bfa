// The progress counter shared by a job's worker and its display thread: the
// bytes processed and not yet shown, the bar step and the done flag, under
// one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vz::progress {

// One hundredth of the total (integer division); the total itself when that
// is 0; 1 for a total of 0, so that a step is never zero.
std::uint64_t stepFor(std::uint64_t total);

class Counter {
 public:
  explicit Counter(std::uint64_t total);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  std::uint64_t total() const { return total_; }
  std::uint64_t step() const { return step_; }

  // Worker: bytes processed since the last call.
  void add(std::uint64_t bytes);
  // The job has ended (done, failed or cancelled); wakes the display at once.
  void finish();
  bool finished() const;

  // Display: the whole steps processed since the last call (the remainder
  // stays for later), and whether the job had ended by then. Both are read
  // at one instant, so a finished job's last bytes are never missed.
  struct Taken {
    std::uint64_t steps = 0;
    bool finished = false;
  };
  Taken take();

  // Display: waits up to pause, less when the job ends meanwhile.
  void pause(std::chrono::milliseconds pause);

 private:
  const std::uint64_t total_;
  const std::uint64_t step_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t unshown_ = 0;
  bool finished_ = false;
};

}  // namespace vz::progress
