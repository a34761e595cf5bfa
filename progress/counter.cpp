/*
 * Worker bytes build up in unshown_, and the display drains them in whole steps, all under one
 * mutex.
 */
#include "progress/counter.h"

namespace vz::progress {

std::uint64_t stepFor(std::uint64_t total) {
  // For example, a total of 250 gives a step of 2, a total of 50 gives 50, and a total of 0 gives
  // 1.
  if (total == 0) return 1;
  const std::uint64_t hundredth = total / 100;
  return hundredth == 0 ? total : hundredth;
}

Counter::Counter(std::uint64_t total) : total_(total), step_(stepFor(total)) {}

void Counter::add(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  unshown_ += bytes;
}

void Counter::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ended_.notify_all();
}

bool Counter::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Counter::Taken Counter::take() {
  std::lock_guard lock(mutex_);
  // For example, 7 unshown bytes with a step of 2 give 3 steps and keep 1 byte for later.
  const std::uint64_t steps = unshown_ / step_;
  unshown_ -= steps * step_;
  return Taken{steps, finished_};
}

void Counter::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // The predicate makes the wait return at once if finish() ran before the wait began.
  ended_.wait_for(lock, pause, [this] { return finished_; });
}

}  // namespace vz::progress
