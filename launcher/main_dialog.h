// The launcher's windows: the task choice (CmainDlg) and its about box
// (CAboutDlg).
#pragma once

#include <QDialog>
#include <filesystem>
#include <memory>

namespace Ui {
class CmainDlg;
class CAboutDlg;
}  // namespace Ui

namespace vz::launcher {

// The two tasks, in the order of the radio group.
enum class Task { ApplyForSeal = 0, InstallSeal = 1 };

// Shows the hint of the chosen task; "开始" starts the task's program from
// programDirectory (Senmora to apply, Drovane to install) and closes the
// window whether the program started or not; "退出", Escape and the close
// box close it without starting anything. Task 0 is chosen at the start.
class CmainDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CmainDlg(std::filesystem::path programDirectory, QWidget* parent = nullptr);
  ~CmainDlg() override;

  Task task() const;

 public Q_SLOTS:
  void accept() override;  // "开始"
  void showAbout();        // "关于 main(&A)..."

 private:
  void showHint();

  std::unique_ptr<Ui::CmainDlg> ui_;
  std::filesystem::path programDirectory_;
};

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent);
  ~CAboutDlg() override;

 private:
  std::unique_ptr<Ui::CAboutDlg> ui_;
};

}  // namespace vz::launcher
