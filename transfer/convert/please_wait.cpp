/*
 * Runs a piece of work on a worker thread while a modal, always-on-top window is shown, and lets
 * the window close only once the work has ended. showEvent starts the thread a single time. The
 * thread posts workEnded back to the GUI thread, which sets ended_ and accepts; until then, close,
 * reject and done are refused. run joins the thread after the modal loop and rethrows whatever the
 * work stored in failure_.
 */
#include "transfer/convert/please_wait.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QShowEvent>

#include "ui/dialog_units.h"
#include "ui/gui_thread.h"
#include "ui/window.h"

namespace vz::transfer {
namespace {

constexpr int kOnTopMilliseconds = 50;

}  // namespace

CDialog_Mask::CDialog_Mask(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  form_.setupUi(this);
  ui::applyDialogUnits(*this);
  setFixedSize(size());
  ui::markAutonomous(*this);
  setModal(true);
  onTop_.setInterval(kOnTopMilliseconds);
  // Back on top of every window whenever another one took the front.
  connect(&onTop_, &QTimer::timeout, this, [this] {
    // Checked every 50 ms while the window is shown; raising only when inactive leaves an already
    // active window alone.
    if (!isActiveWindow()) raise();
  });
}

CDialog_Mask::~CDialog_Mask() {
  if (worker_.joinable()) worker_.join();
}

void CDialog_Mask::run(std::function<void()> work) {
  ui::requireGuiThread("the please-wait window");
  work_ = std::move(work);
  ui::runModal(*this);
  // Joining before reading failure_ makes the worker's writes visible to this thread.
  if (worker_.joinable()) worker_.join();
  if (!started_) work_();  // the window never showed (its loop ended at once): the work still runs
  if (failure_) std::rethrow_exception(failure_);
}

void CDialog_Mask::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  onTop_.start();
  // A later show, after a hide, restarts only the timer and never the work.
  if (started_) return;
  started_ = true;
  worker_ = std::thread([this] {
    try {
      work_();
    } catch (...) {
      failure_ = std::current_exception();
    }
    // workEnded touches the widget, so it must run on the GUI thread rather than the worker's.
    ui::postToGui(this, [this] { workEnded(); });
  });
}

void CDialog_Mask::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CDialog_Mask::closeEvent(QCloseEvent* event) {
  if (ended_) QDialog::closeEvent(event);
  else event->ignore();
}

// Left empty so that Escape or any other reject path never closes the window.
void CDialog_Mask::reject() {}

void CDialog_Mask::done(int result) {
  if (ended_) QDialog::done(result);
}

void CDialog_Mask::workEnded() {
  ended_ = true;
  onTop_.stop();
  accept();
}

}  // namespace vz::transfer
