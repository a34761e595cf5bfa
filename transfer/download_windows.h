// The two modal windows of DownUrlFile: borderless pop-ups of 256 × 28
// dialog units showing nothing but a progress bar (forms in
// resources/Turvex). Escape asks "是否取消" in both.
#pragma once

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "progress/job_window.h"
#include "ui_CDialog_Press.h"
#include "ui_CDialog_PressDownload.h"

namespace vz::transfer {

// Asks the cancel question of the download windows; true for OK.
bool confirmDownloadCancel(QWidget* window);

// The PDF path: 500 ms after the window opens, the whole file is fetched on
// a worker thread; its progress moves the bar (DownloadStatus), and the
// window closes when the transfer has ended.
class CDialog_Press : public QDialog {
  Q_OBJECT

 public:
  // maxBytes: the most the download may store (downloadLimitFor).
  CDialog_Press(std::string url, std::filesystem::path destination, std::uint64_t maxBytes, QWidget* parent = nullptr);
  ~CDialog_Press() override;

  // Shows the window modally and returns once it has closed and the worker
  // has been joined. GUI thread only.
  void run();
  // 1 when the whole resource was stored.
  int resultFlag() const { return resultFlag_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;

 private:
  friend class DownloadStatus;
  enum class State { Waiting, Downloading, Cancelling, Closed };

  void startDownload();
  void showProgress(std::uint64_t progress, std::uint64_t maximum);
  void downloadEnded(bool whole);
  void finish(int dialogResult);

  Ui::CDialog_Press form_;
  std::string url_;
  std::filesystem::path destination_;
  std::uint64_t maxBytes_;
  QTimer timer_;
  std::jthread worker_;
  State state_ = State::Waiting;
  bool asking_ = false;
  bool ended_ = false;
  bool whole_ = false;
  int resultFlag_ = 0;
};

// The request path's window: the reader thread stores the body in pieces
// while the shared display thread moves the bar and shows the time left.
class CDialog_PressDownload : public progress::JobWindow {
  Q_OBJECT

 public:
  explicit CDialog_PressDownload(progress::Job& job);

 protected:
  bool confirmCancel() override;

 private:
  Ui::CDialog_PressDownload form_;
};

}  // namespace vz::transfer
