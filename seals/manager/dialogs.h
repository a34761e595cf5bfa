// The seal manager's small windows: the preview of a seal before it is
// written (CDialog_ImportNew), the states of the user's applications
// (CDialog_Info) and the about box (CAboutDlg).
#pragma once

#include <QDialog>
#include <QPixmap>
#include <memory>
#include <vector>

#include "seals/protocol/seal_lists.h"

namespace Ui {
class CDialog_ImportNew;
class CDialog_Info;
class CAboutDlg;
}  // namespace Ui

namespace vz::seals {

// Shows the given 160 x 160 bitmap half a second after it opens; without a
// bitmap, "导入USBKEY" is disabled then. Accepted by "导入USBKEY".
class CDialog_ImportNew : public QDialog {
  Q_OBJECT

 public:
  CDialog_ImportNew(QWidget* parent, QPixmap bitmap);
  ~CDialog_ImportNew() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showBitmap();

  std::unique_ptr<Ui::CDialog_ImportNew> ui_;
  QPixmap bitmap_;
};

// One line per application: its time, the seal name and the state's text.
class CDialog_Info : public QDialog {
  Q_OBJECT

 public:
  CDialog_Info(QWidget* parent, const std::vector<protocol::ApplicationState>& states);
  ~CDialog_Info() override;

 private:
  void addLine(const protocol::ApplicationState& state);

  std::unique_ptr<Ui::CDialog_Info> ui_;
};

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent);
  ~CAboutDlg() override;

 private:
  std::unique_ptr<Ui::CAboutDlg> ui_;
};

}  // namespace vz::seals
