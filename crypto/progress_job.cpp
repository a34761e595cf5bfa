/*
 * Runs a step-reporting work function as a progress Job while the calling thread shows the modal
 * CDialog_Progress window for it. Each step the work reports goes through WorkerSteps, which
 * passes the bytes to the worker and throws Cancelled once a stop was requested. After the window
 * has closed, the caller sees a cancel, or else any failure the job kept.
 */
#include "crypto/progress_job.h"

#include "crypto/core/failure.h"
#include "progress/job_window.h"
#include "ui/application_scope.h"
#include "ui/dialog_units.h"
#include "ui_CDialog_Progress.h"

namespace vz::pellix {
namespace {

class CDialog_Progress : public vz::progress::JobWindow {
  Q_OBJECT

 public:
  explicit CDialog_Progress(vz::progress::Job& job) : JobWindow(job) {
    ui_.setupUi(this);
    vz::ui::applyDialogUnits(*this);
    setProgressBar(*ui_.progressBar);
  }

 private:
  Ui::CDialog_Progress ui_;
};

// The work's steps move the bar; after a confirmed cancel the next step
// stops the work, which then unwinds and releases what it holds.
class WorkerSteps : public vz::crypto::StepSink {
 public:
  explicit WorkerSteps(vz::progress::Worker& worker) : worker_(worker) {}
  void stepDone(std::uint64_t bytes) override {
    worker_.processed(bytes);
    if (worker_.stopRequested()) throw vz::crypto::Failure(vz::crypto::Code::Cancelled);
  }

 private:
  vz::progress::Worker& worker_;
};

}  // namespace

void runProgressJob(std::uint64_t total, const JobWork& work) {
  const vz::ui::ApplicationScope application;
  if (!application.ready()) throw vz::crypto::Failure::platform(application.error());
  // work is captured by reference, which holds because the job has finished by the time this
  // function returns.
  vz::progress::Job job(total, [&work](vz::progress::Worker& worker) {
    WorkerSteps steps(worker);
    work(steps);
  });
  {
    CDialog_Progress window(job);
    window.run();
  }
  // A cancel takes precedence over whatever failure the job recorded.
  if (job.cancelled()) throw vz::crypto::Failure(vz::crypto::Code::Cancelled);
  if (const std::exception_ptr failure = job.failure()) std::rethrow_exception(failure);
}

}  // namespace vz::pellix

#include "progress_job.moc"
