#include "application/upload_window.h"

#include "application/messages.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/window.h"
#include "ui_CDialog_Upload.h"

namespace vz::application {

CDialog_Upload::CDialog_Upload(UploadWorkers& workers, UploadRequest request, const UploadTiming& timing,
                               QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CDialog_Upload>()),
      workers_(workers),
      request_(std::move(request)),
      timing_(timing) {
  ui_->setupUi(this);
  ui_->progressBar->setRange(1, timing_.ticksBeforeQuestion);
  ui_->progressBar->setValue(ui_->progressBar->minimum());
  ui::applyDialogUnits(*this);
  ui::markAutonomous(*this);
  timer1_.setInterval(timing_.tick);
  timer2_.setInterval(timing_.start);
  timer2_.setSingleShot(true);
  connect(&timer1_, &QTimer::timeout, this, &CDialog_Upload::onTick);
  connect(&timer2_, &QTimer::timeout, this, &CDialog_Upload::startUpload);
}

CDialog_Upload::~CDialog_Upload() = default;

std::string CDialog_Upload::run() {
  ui::runModal(*this);
  return reply_;
}

int CDialog_Upload::barPosition() const { return ui_->progressBar->value(); }

void CDialog_Upload::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (opened_) return;  // shown again after being minimised: the clock runs on
  opened_ = true;
  timer1_.start();
  timer2_.start();
}

void CDialog_Upload::done(int result) {
  timer1_.stop();
  timer2_.stop();  // closed within the first half second: nothing is sent
  QDialog::done(result);
}

void CDialog_Upload::startUpload() { slot_ = workers_.start(request_); }

void CDialog_Upload::onTick() {
  ++ticks_;
  stepBar();
  if (asking_) return;  // the open question decides first
  if (closeWhenEnded()) return;
  if (ticks_ > timing_.ticksBeforeQuestion) askWhetherToGoOn();
}

// One step forward; past the end the bar starts again.
void CDialog_Upload::stepBar() {
  QProgressBar& bar = *ui_->progressBar;
  bar.setValue(bar.value() >= bar.maximum() ? bar.minimum() : bar.value() + 1);
}

// The worker has ended: a reply closes the window as confirmed; an empty one
// (no answer, or Turvex not to be had) closes it as failed, as a reply
// without the success marker would, instead of waiting for nothing.
bool CDialog_Upload::closeWhenEnded() {
  if (!slot_) return false;
  ReplySlot::State state = slot_->read();
  if (!state.finished) return false;
  reply_ = std::move(state.reply);
  if (reply_.empty()) {
    reject();
  } else {
    accept();
  }
  return true;
}

void CDialog_Upload::askWhetherToGoOn() {
  asking_ = true;
  const ui::Answer answer = ui::showMessage(this, "", text::kUploadTooLong, ui::Icon::Question, ui::Buttons::YesNo);
  asking_ = false;
  if (!isVisible() || closeWhenEnded()) return;  // a reply that came meanwhile stands
  if (answer == ui::Answer::Yes) {
    ticks_ = 0;
    ui_->progressBar->setValue(ui_->progressBar->minimum());
  } else {
    reject();
  }
}

}  // namespace vz::application
