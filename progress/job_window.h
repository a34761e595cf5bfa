// The modal window of a progress job. Subclasses supply the form (with its
// progress bar) and, through the Job, the work; the frame does the rest:
//
// - When the window opens it starts the display thread, then the worker
//   thread. The display thread shows percent and time left (queued to the GUI
//   thread) and asks the window to close when the job has ended.
// - Escape or the close box while the work runs asks confirmCancel() (by
//   default "是否要强制退出当前操作？", Yes/No, empty caption). No: the job goes
//   on. Yes: the job is cancelled (kCancelledCode) and the work asked to stop.
//   A close request that arrives while the question is open waits for the
//   answer; a Yes given after the work has ended leaves its outcome as it is.
// - The window closes only after both threads have ended and been joined,
//   and run() returns only then; the GUI stays responsive while a stopping
//   worker finishes its step. The caller reads the outcome from the Job.
//
//   class CDialog_Progress : public vz::progress::JobWindow {
//     Q_OBJECT
//    public:
//     explicit CDialog_Progress(vz::progress::Job& job) : JobWindow(job) {
//       ui_.setupUi(this);
//       vz::ui::applyDialogUnits(*this);
//       setProgressBar(*ui_.progressBar);
//     }
//    private:
//     Ui::CDialog_Progress ui_;
//   };
//   vz::progress::Job job(total, work);
//   CDialog_Progress(job).run();
//   if (job.cancelled()) ...
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>
#include <thread>

#include "progress/display.h"
#include "progress/job.h"

class QProgressBar;

namespace vz::progress {

class JobWindow : public QDialog {
  Q_OBJECT

 public:
  ~JobWindow() override;

  // Shows the window modally and runs the job; returns once the window has
  // closed and both threads have been joined. GUI thread only (throws
  // vz::ui::WrongThread otherwise).
  void run();

 Q_SIGNALS:
  // The worker has ended (as seen on the GUI thread).
  void workFinished();
  // The display thread has shown the end of the job and asked to close.
  void displayFinished();

 protected:
  explicit JobWindow(Job& job, QWidget* parent = nullptr);

  // The form's bar: range 0 to 100, moved by the display thread.
  void setProgressBar(QProgressBar& bar);

  // Asked when the user cancels while the work runs; true stops the job.
  virtual bool confirmCancel();

  void showEvent(QShowEvent* event) override;
  // Escape and the close box. The window never closes under a running job.
  void reject() override;
  void done(int result) override;

 private:
  enum class State { Idle, Running, Asking, Stopping, Closed };
  class Display;

  void startThreads();
  void askToCancel();
  void onCloseRequested();
  void onWorkerEnded();
  void closeWhenThreadsEnd();
  void completeClose();
  void stopAndJoin();

  Job& job_;
  std::unique_ptr<Display> display_;
  QPointer<QProgressBar> bar_;
  std::thread displayThread_;
  std::thread workerThread_;
  State state_ = State::Idle;
  bool workerEnded_ = false;
  bool closeDeferred_ = false;
};

}  // namespace vz::progress
