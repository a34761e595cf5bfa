// How a long operation of the crypto core (an envelope, a large digest)
// reports its progress between steps and learns that it is to stop.
#pragma once

#include <cstdint>

namespace vz::crypto {

class StepSink {
 public:
  virtual ~StepSink() = default;
  // Called after each step with the bytes the step consumed. Throws
  // Failure(Code::Cancelled) when the operation is to stop here; the
  // operation then unwinds and releases what it holds.
  virtual void stepDone(std::uint64_t bytes) = 0;
};

inline void reportStep(StepSink* sink, std::uint64_t bytes) {
  if (sink != nullptr) sink->stepDone(bytes);
}

}  // namespace vz::crypto
