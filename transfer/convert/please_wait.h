// The please-wait window of the PDF conversions (CDialog_Mask, form in
// resources/Turvex): "正在转换中 请稍候", always on top, no close box; Enter,
// Escape and the close request do nothing. It stays responsive while the
// conversion works on a thread of its own, and closes when the work ends.
#pragma once

#include <QDialog>
#include <QTimer>
#include <exception>
#include <functional>
#include <thread>

#include "ui_CDialog_Mask.h"

class QKeyEvent;
class QCloseEvent;

namespace vz::transfer {

class CDialog_Mask : public QDialog {
  Q_OBJECT

 public:
  explicit CDialog_Mask(QWidget* parent = nullptr);
  ~CDialog_Mask() override;

  // Shows the window modally and runs work on a worker thread meanwhile;
  // returns once the work has ended and the window has closed. What the
  // work throws is thrown here. GUI thread only.
  void run(std::function<void()> work);

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  void done(int result) override;

 private:
  void workEnded();

  Ui::CDialog_Mask form_;
  QTimer onTop_;
  std::function<void()> work_;
  std::thread worker_;
  std::exception_ptr failure_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace vz::transfer
