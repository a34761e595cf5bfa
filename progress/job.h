// The record of one progress job: its counter, the work that runs on the
// worker thread, and its outcome. It lives in the calling operation for the
// duration of the call; the window (JobWindow) runs it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>

#include "progress/counter.h"

namespace vz::progress {

// Result code of a job whose cancel the user confirmed ("操作被放弃").
inline constexpr std::uint32_t kCancelledCode = 0x9003;

class Job;

// What the work sees of its job, on the worker thread.
class Worker {
 public:
  explicit Worker(Job& job) : job_(job) {}
  // Bytes processed by the step just done (moves the bar).
  void processed(std::uint64_t bytes);
  // True once the user has confirmed a cancel: the work should release what
  // it holds and return (or throw) before its next step.
  bool stopRequested() const;
  // For waits that should end when the job is cancelled.
  std::stop_token stopToken() const;
  // The job's result code (0 until set); ignored after a confirmed cancel.
  void setResultCode(std::uint32_t code);

 private:
  Job& job_;
};

using Work = std::function<void(Worker& worker)>;

class Job {
 public:
  // total: the bytes the work will report through Worker::processed.
  Job(std::uint64_t total, Work work);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  Counter& counter() { return counter_; }

  // The outcome, read after the window has closed.
  // The user confirmed a cancel before the work ended; resultCode() is then
  // kCancelledCode. A cancel confirmed after the work had ended changes nothing.
  bool cancelled() const;
  std::uint32_t resultCode() const;
  // What the work threw, if anything (also after a cancel).
  std::exception_ptr failure() const;
  // The work has returned or thrown.
  bool workEnded() const;
  // The work is under way: started and not yet ended (a cancel asks first).
  bool workRunning() const;

  // Runs the work on the calling thread (the worker thread), records how it
  // ended and finishes the counter.
  void runWork();
  // Marks the work as under way, before its thread starts.
  void markStarted();
  // A cancel: unless the work has already ended, marks the job cancelled
  // (kCancelledCode), requests the work to stop and finishes the counter.
  // Returns false when the work had already ended (its outcome stands).
  bool cancel();
  // The work could not be started (no thread): the job ends with this failure.
  void failToStart(std::exception_ptr failure);

 private:
  friend class Worker;

  Counter counter_;
  Work work_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  std::uint32_t resultCode_ = 0;
  std::exception_ptr failure_;
};

}  // namespace vz::progress
