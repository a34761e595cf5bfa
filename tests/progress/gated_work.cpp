/*
 * Test work whose steps run only when the test releases them. run holds a counted Resource and the
 * held_ lock for its whole life, which lets tests check that a stopped worker let both go. Under
 * mutex_ it waits on changed_ until released_ exceeds done_, reports bytesPerStep_ and counts the
 * step. release, waitUntilDone and stepsDone share that mutex and condition variable.
 */
#include "tests/progress/gated_work.h"

namespace vz::progress_test {
namespace {

class Resource {
 public:
  explicit Resource(std::atomic<int>& live) : live_(live) { ++live_; }
  ~Resource() { --live_; }
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

 private:
  std::atomic<int>& live_;
};

}  // namespace

progress::Work GatedWork::work() {
  return [this](progress::Worker& worker) { run(worker); };
}

void GatedWork::run(progress::Worker& worker) {
  Resource resource(live_);
  std::lock_guard hold(held_);
  for (int step = 0; step < steps_; ++step) {
    {
      std::unique_lock lock(mutex_);
      // The stop-token overload returns the predicate's value once cancellation is requested, so a
      // cancelled job returns here and unwinds held_ and the Resource.
      if (!changed_.wait(lock, worker.stopToken(), [&] { return released_ > done_; })) return;
    }
    worker.processed(bytesPerStep_);
    {
      std::lock_guard lock(mutex_);
      ++done_;
    }
    changed_.notify_all();
  }
}

void GatedWork::release(int steps) {
  {
    std::lock_guard lock(mutex_);
    // The clamp keeps released_ within steps_: with 10 steps, release(3) followed by releaseAll()
    // leaves 10, not 13.
    released_ = std::min(released_ + steps, steps_);
  }
  changed_.notify_all();
}

void GatedWork::waitUntilDone(int steps) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_ >= steps; });
}

int GatedWork::stepsDone() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool GatedWork::lockIsFree() {
  if (!held_.try_lock()) return false;
  held_.unlock();
  return true;
}

}  // namespace vz::progress_test
