// CDialog_Upload: the window that waits while an upload runs. Timer 2 starts
// the upload's worker once, half a second after the window opened; timer 1
// counts the seconds on the bar and closes the window at the first tick after
// the worker ended. After 120 ticks without an end it asks whether to go on.
#pragma once

#include <QDialog>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>

#include "application/upload.h"

namespace Ui {
class CDialog_Upload;
}

namespace vz::application {

// The window's clock; tests shorten it.
struct UploadTiming {
  std::chrono::milliseconds tick{1000};   // timer 1
  std::chrono::milliseconds start{500};   // timer 2
  int ticksBeforeQuestion = 120;          // the bar's length
};

class CDialog_Upload : public QDialog {
  Q_OBJECT

 public:
  CDialog_Upload(UploadWorkers& workers, UploadRequest request, const UploadTiming& timing,
                 QWidget* parent = nullptr);
  ~CDialog_Upload() override;

  // Shows the window modally until the upload has ended or the user gave up;
  // the server's reply, empty when none came.
  std::string run();

  int ticks() const { return ticks_; }
  int barPosition() const;

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void startUpload();
  void onTick();
  void stepBar();
  bool closeWhenEnded();
  void askWhetherToGoOn();

  std::unique_ptr<Ui::CDialog_Upload> ui_;
  UploadWorkers& workers_;
  UploadRequest request_;
  UploadTiming timing_;
  QTimer timer1_;
  QTimer timer2_;
  std::shared_ptr<const ReplySlot> slot_;
  int ticks_ = 0;
  bool opened_ = false;
  bool asking_ = false;
  std::string reply_;
};

}  // namespace vz::application
