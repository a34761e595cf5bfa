/*
 * The transfer windows behind DownUrlFile. For a PDF, CDialog_Press waits 500 ms after it is first
 * shown, then runs downloadWholeFile on a jthread. Progress reports and the final outcome are
 * posted back to the GUI thread, through DownloadStatus::onProgress into showProgress and then
 * downloadEnded. Escape calls reject, which asks the cancel question; a yes either closes a window
 * still waiting or asks the worker to stop and lets the worker's end report close it. finish is
 * the single way out: it joins the worker and sets resultFlag. CDialog_PressDownload only binds
 * its form's bar to a progress::Job.
 */
#include "transfer/download_windows.h"

#include "transfer/download.h"
#include "ui/dialog_units.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/window.h"

namespace vz::transfer {
namespace {

constexpr int kStartDelayMilliseconds = 500;

// setWindowFlags replaces every flag, so the window keeps only its dialog role and loses its
// frame; the dialog-unit sizing is applied afterwards.
void makeBorderless(QDialog& window) {
  window.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ui::applyDialogUnits(window);
}

}  // namespace

bool confirmDownloadCancel(QWidget* window) {
  return ui::showMessage(window, "", "是否取消", ui::Icon::Question, ui::Buttons::OkCancel) == ui::Answer::Ok;
}

// The progress receiver of the PDF path, called on the worker thread: it
// hands each report to the window on the GUI thread.
class DownloadStatus {
 public:
  explicit DownloadStatus(CDialog_Press& window) : window_(&window) {}
  void onProgress(std::uint64_t progress, std::uint64_t maximum) {
    CDialog_Press* window = window_;
    ui::postToGui(window, [window, progress, maximum] { window->showProgress(progress, maximum); });
  }

 private:
  CDialog_Press* window_;
};

CDialog_Press::CDialog_Press(std::string url, std::filesystem::path destination, std::uint64_t maxBytes,
                             QWidget* parent)
    : QDialog(parent), url_(std::move(url)), destination_(std::move(destination)), maxBytes_(maxBytes) {
  form_.setupUi(this);
  makeBorderless(*this);
  ui::markAutonomous(*this);
  timer_.setSingleShot(true);
  timer_.setInterval(kStartDelayMilliseconds);
  // The timer is single-shot, so each start gives one startDownload call, and startDownload's
  // state check ignores any later one.
  connect(&timer_, &QTimer::timeout, this, &CDialog_Press::startDownload);
}

CDialog_Press::~CDialog_Press() {
  // Asking for the stop first makes downloadWholeFile return early, so the join does not wait for
  // the rest of the file while the worker still uses this window.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void CDialog_Press::run() {
  ui::runModal(*this);
  // When the modal loop ends without finish, for example when the window is closed from outside,
  // the worker is still running and is stopped and joined here, so run never returns with it
  // alive.
  if (worker_.joinable()) {  // closed from outside: the transfer stops all the same
    worker_.request_stop();
    worker_.join();
  }
}

void CDialog_Press::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show of a waiting window arms the timer; showing it again after the transfer
  // has begun, or while the delay runs, changes nothing.
  if (state_ == State::Waiting && !timer_.isActive()) timer_.start();
}

void CDialog_Press::startDownload() {
  if (state_ != State::Waiting) return;
  state_ = State::Downloading;
  // The lambda copies url, destination and maxBytes, so the worker never reads the window's
  // members while the GUI thread runs; only this is shared, to post back.
  worker_ = std::jthread([this, url = url_, destination = destination_, maxBytes = maxBytes_](std::stop_token stop) {
    DownloadStatus status(*this);
    bool whole = false;
    try {
      whole = downloadWholeFile(
          url, destination, [&](std::uint64_t progress, std::uint64_t maximum) { status.onProgress(progress, maximum); },
          stop, maxBytes);
    } catch (const std::exception&) {
      whole = false;  // libcurl could not be set up: nothing was stored
    }
    CDialog_Press* window = this;
    // The outcome is handed to the GUI thread, so downloadEnded and finish never run on the
    // worker.
    ui::postToGui(window, [window, whole] { window->downloadEnded(whole); });
  });
}

// The bar runs from 1 to 100 in hundredths of the maximum.
void CDialog_Press::showProgress(std::uint64_t progress, std::uint64_t maximum) {
  // A total of 0 means the size is still unknown, so the bar is left as it is.
  if (maximum == 0) return;
  // Example: a maximum of 250000 gives a divisor of 2500, so progress 125000 shows 50; the value
  // is capped at 100.
  std::uint64_t divisor = maximum / 100;
  if (divisor == 0) divisor = 100;
  form_.progressBar->setRange(1, 100);
  if (progress != 0) form_.progressBar->setValue(static_cast<int>(std::min<std::uint64_t>(progress / divisor, 100)));
}

void CDialog_Press::downloadEnded(bool whole) {
  ended_ = true;
  whole_ = whole;
  // reject is still inside the modal cancel question; once that returns it sees ended_ and closes
  // with this outcome.
  if (asking_) return;  // the open question decides first
  finish(whole ? QDialog::Accepted : QDialog::Rejected);
}

void CDialog_Press::reject() {
  // Escape pressed again while the question is open, while a stop is already pending, or after
  // closing, is ignored.
  if (state_ == State::Closed || state_ == State::Cancelling || asking_) return;
  asking_ = true;
  const bool cancel = confirmDownloadCancel(this);
  asking_ = false;
  if (ended_) {  // the transfer ended while the question was open: its outcome stands
    finish(whole_ ? QDialog::Accepted : QDialog::Rejected);
    return;
  }
  if (!cancel) return;
  if (state_ == State::Waiting) {
    // Stopping the timer means startDownload can never start a worker after the window has closed.
    timer_.stop();
    finish(QDialog::Rejected);
    return;
  }
  // Cancelling blocks further questions. finish is called later by downloadEnded, once the worker
  // has let go of the file.
  state_ = State::Cancelling;
  worker_.request_stop();  // the window closes when the worker reports its end
}

void CDialog_Press::finish(int dialogResult) {
  if (state_ == State::Closed) return;
  // This is read before the state becomes Closed. A transfer that finished whole despite a pending
  // stop still counts as whole.
  const bool cancelled = state_ == State::Cancelling && !whole_;
  state_ = State::Closed;
  // The worker has already posted its end when finish is reached through downloadEnded, so this
  // join does not wait long; in the Waiting case there is no worker to join.
  if (worker_.joinable()) worker_.join();
  // 1 only for a transfer that ended, stored the whole resource, and was not cancelled.
  resultFlag_ = (ended_ && whole_ && !cancelled) ? 1 : 0;
  QDialog::done(dialogResult);
}

CDialog_PressDownload::CDialog_PressDownload(progress::Job& job) : JobWindow(job) {
  form_.setupUi(this);
  makeBorderless(*this);
  // The job window drives this bar from the job's progress.
  setProgressBar(*form_.progressBar);
}

// The request-path window asks the same cancel question as the PDF window.
bool CDialog_PressDownload::confirmCancel() { return confirmDownloadCancel(this); }

}  // namespace vz::transfer
