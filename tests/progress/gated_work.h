// A job whose steps the test releases one by one, holding a lock and a
// counted resource while it runs, as real work holds files and handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "progress/job.h"

namespace vz::progress_test {

class GatedWork {
 public:
  GatedWork(int steps, std::uint64_t bytesPerStep) : steps_(steps), bytesPerStep_(bytesPerStep) {}

  std::uint64_t total() const { return static_cast<std::uint64_t>(steps_) * bytesPerStep_; }
  // The work: each step waits for its release, or ends when the job is cancelled.
  progress::Work work();

  void release(int steps);
  void releaseAll() { release(steps_); }
  // Blocks until the work has done this many steps.
  void waitUntilDone(int steps);
  int stepsDone() const;

  // What the work holds while it runs.
  int liveResources() const { return live_; }
  bool lockIsFree();

 private:
  void run(progress::Worker& worker);

  const int steps_;
  const std::uint64_t bytesPerStep_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  int released_ = 0;
  int done_ = 0;
  std::mutex held_;  // the work's own lock
  std::atomic<int> live_{0};
};

}  // namespace vz::progress_test
