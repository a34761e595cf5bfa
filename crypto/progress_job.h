// A long operation of the module run as a progress job: the work runs on a
// worker thread in steps while the calling thread shows the modal progress
// window CDialog_Progress ("正在计算所需时间，请稍后......") with the bar and,
// in its caption, the time left.
#pragma once

#include <cstdint>
#include <functional>

#include "crypto/core/steps.h"

namespace vz::pellix {

using JobWork = std::function<void(vz::crypto::StepSink& steps)>;

// Runs work over total bytes (what its steps will report) and returns when
// the window has closed and both threads have ended. The work's failure is
// rethrown on the calling thread; a cancel the user confirmed ("是否要强制
// 退出当前操作？" answered Yes) stops the work before its next step and fails
// with Cancelled.
void runProgressJob(std::uint64_t total, const JobWork& work);

}  // namespace vz::pellix
