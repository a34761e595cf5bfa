/*
 * Keeps a job's outcome flags under one mutex; the Worker is the work's view of its job, and every
 * way the job ends also finishes the counter.
 */
#include "progress/job.h"

namespace vz::progress {

void Worker::processed(std::uint64_t bytes) { job_.counter_.add(bytes); }

bool Worker::stopRequested() const { return job_.stop_.stop_requested(); }

std::stop_token Worker::stopToken() const { return job_.stop_.get_token(); }

void Worker::setResultCode(std::uint32_t code) {
  std::lock_guard lock(job_.mutex_);
  // A code set after a confirmed cancel is dropped, so kCancelledCode stays.
  if (!job_.cancelled_) job_.resultCode_ = code;
}

Job::Job(std::uint64_t total, Work work) : counter_(total), work_(std::move(work)) {}

bool Job::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint32_t Job::resultCode() const {
  std::lock_guard lock(mutex_);
  return resultCode_;
}

std::exception_ptr Job::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool Job::workEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool Job::workRunning() const {
  std::lock_guard lock(mutex_);
  return started_ && !ended_;
}

void Job::markStarted() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

void Job::runWork() {
  Worker worker(*this);
  std::exception_ptr thrown;
  try {
    work_(worker);
  } catch (...) {
    thrown = std::current_exception();
  }
  {
    // failure_ and ended_ are set before the counter is finished, so anyone woken by the finish
    // already sees the ended job and its failure.
    std::lock_guard lock(mutex_);
    failure_ = thrown;
    ended_ = true;
  }
  counter_.finish();
}

bool Job::cancel() {
  {
    std::lock_guard lock(mutex_);
    // Once the work has ended, cancel leaves its result code and failure as they are.
    if (ended_) return false;
    cancelled_ = true;
    resultCode_ = kCancelledCode;
  }
  stop_.request_stop();
  counter_.finish();
  return true;
}

void Job::failToStart(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    // started_ is also set so that workRunning() is false and the job reads as started and ended.
    started_ = true;
    ended_ = true;
  }
  counter_.finish();
}

}  // namespace vz::progress
