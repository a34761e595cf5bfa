#include "progress/job_window.h"

#include <QProgressBar>
#include <QShowEvent>
#include <system_error>

#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/window.h"

namespace vz::progress {

// The display thread's view of the window: every change is queued to the GUI
// thread and dropped if the window is gone by then.
class JobWindow::Display : public DisplaySink {
 public:
  explicit Display(JobWindow& window) : window_(window) {}

  void showTimeLeft(const std::string& caption) override {
    JobWindow* window = &window_;
    ui::postToGui(window, [window, text = QString::fromStdString(caption)] { window->setWindowTitle(text); });
  }

  void showPercent(int percent) override {
    JobWindow* window = &window_;
    ui::postToGui(window, [window, percent] {
      if (window->bar_) window->bar_->setValue(percent);
    });
  }

  void requestClose() override {
    JobWindow* window = &window_;
    ui::postToGui(window, [window] { window->onCloseRequested(); });
  }

 private:
  JobWindow& window_;
};

JobWindow::JobWindow(Job& job, QWidget* parent)
    : QDialog(parent), job_(job), display_(std::make_unique<Display>(*this)) {
  ui::markAutonomous(*this);
  setModal(true);
}

JobWindow::~JobWindow() { stopAndJoin(); }

void JobWindow::setProgressBar(QProgressBar& bar) {
  bar.setRange(0, 100);
  bar.setValue(0);
  bar_ = &bar;
}

void JobWindow::run() {
  ui::requireGuiThread("a progress window");
  if (state_ != State::Idle) return;  // a window runs its job once
  ui::runModal(*this);  // through ui/: an empty caption stays empty on screen
  // The modal loop may end without the window's own close (hidden from
  // outside, the application quitting): the job stops all the same.
  stopAndJoin();
}

bool JobWindow::confirmCancel() {
  return ui::showMessage(this, "", "是否要强制退出当前操作？", ui::Icon::Question, ui::Buttons::YesNo) ==
         ui::Answer::Yes;
}

void JobWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (state_ == State::Idle) startThreads();
}

void JobWindow::startThreads() {
  state_ = State::Running;
  job_.markStarted();
  try {
    displayThread_ = std::thread([this] { runDisplay(job_.counter(), *display_); });
    workerThread_ = std::thread([this] {
      job_.runWork();
      ui::postToGui(this, [this] { onWorkerEnded(); });
    });
  } catch (const std::system_error&) {
    job_.failToStart(std::current_exception());
    workerEnded_ = true;
    closeWhenThreadsEnd();
  }
}

void JobWindow::reject() {
  switch (state_) {
    case State::Idle:
      job_.cancel();
      state_ = State::Closed;
      QDialog::done(QDialog::Rejected);
      break;
    case State::Running:
      if (job_.workRunning()) {
        askToCancel();
      } else {
        closeWhenThreadsEnd();
      }
      break;
    case State::Asking:
    case State::Stopping:
    case State::Closed: break;
  }
}

void JobWindow::done(int result) {
  if (state_ == State::Closed) {
    QDialog::done(result);
  } else {
    reject();  // accept() and done() from outside are a cancel as well
  }
}

void JobWindow::askToCancel() {
  state_ = State::Asking;
  QPointer<JobWindow> self(this);
  const bool stop = confirmCancel();
  if (self.isNull() || state_ != State::Asking) return;
  state_ = State::Running;
  if (stop) {
    job_.cancel();  // false when the work ended meanwhile: it stays done
    closeWhenThreadsEnd();
  } else if (closeDeferred_) {
    closeWhenThreadsEnd();
  }
}

void JobWindow::onCloseRequested() {
  Q_EMIT displayFinished();
  if (state_ == State::Asking) {
    closeDeferred_ = true;  // the question box is open over the window
  } else if (state_ == State::Running) {
    closeWhenThreadsEnd();
  }
}

void JobWindow::onWorkerEnded() {
  workerEnded_ = true;
  Q_EMIT workFinished();
  if (state_ == State::Stopping) completeClose();
}

void JobWindow::closeWhenThreadsEnd() {
  state_ = State::Stopping;
  job_.counter().finish();  // the display thread ends at once
  if (workerEnded_) completeClose();
  // else onWorkerEnded() completes the close once the stopping worker returns.
}

void JobWindow::completeClose() {
  stopAndJoin();
  QDialog::done(QDialog::Rejected);
}

void JobWindow::stopAndJoin() {
  if (state_ != State::Idle && state_ != State::Closed) {
    job_.cancel();  // no effect on a job whose work has ended
  }
  state_ = State::Closed;
  job_.counter().finish();
  if (displayThread_.joinable()) displayThread_.join();
  if (workerThread_.joinable()) workerThread_.join();
}

}  // namespace vz::progress
