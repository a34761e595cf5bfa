#include "launcher/main_dialog.h"

#include <QIcon>
#include <array>

#include "launcher/program_start.h"
#include "ui/dialog_units.h"
#include "ui/window.h"
#include "ui_CAboutDlg.h"
#include "ui_CmainDlg.h"

// The icon comes from resources/main/launcher.qrc, compiled into this static
// library; its registration has to be asked for by name, outside any namespace.
static void registerLauncherResources() {
  static const bool registered = [] {
    Q_INIT_RESOURCE(launcher);
    return true;
  }();
  static_cast<void>(registered);
}

namespace vz::launcher {
namespace {

struct TaskProgram {
  const char* fileName;
  const char* hint;
};
constexpr std::array<TaskProgram, 2> kTasks = {{
    {"Senmora", "请确保您已经准备好所有申请资料，并将其压缩为一个压缩文件，压缩文件大小不能超过5M"},
    {"Drovane", "请准备好您申请制作印章时使用的USBKEY，并保证本机可以连接到互联网"},
}};

const TaskProgram& programOf(Task task) { return kTasks[static_cast<std::size_t>(task)]; }

QIcon programIcon() {
  registerLauncherResources();
  return ui::programIcon(QStringLiteral(":/launcher/icon-%1.png"));
}

}  // namespace

CmainDlg::CmainDlg(std::filesystem::path programDirectory, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CmainDlg>()), programDirectory_(std::move(programDirectory)) {
  ui_->setupUi(this);
  ui::applyDialogUnits(*this);
  // The window has a sizing border: it may grow; the controls keep their places.
  setMinimumSize(size());
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  setWindowIcon(programIcon());
  ui_->applyTask->setChecked(true);
  showHint();
  // The two buttons are one exclusive group: the second toggles on every change.
  connect(ui_->installTask, &QRadioButton::toggled, this, &CmainDlg::showHint);
  connect(ui_->aboutButton, &QPushButton::clicked, this, &CmainDlg::showAbout);
}

CmainDlg::~CmainDlg() = default;

Task CmainDlg::task() const { return ui_->installTask->isChecked() ? Task::InstallSeal : Task::ApplyForSeal; }

void CmainDlg::showHint() { ui_->taskHint->setPlainText(QString::fromUtf8(programOf(task()).hint)); }

void CmainDlg::accept() {
  startProgram(programDirectory_, programOf(task()).fileName);
  QDialog::accept();
}

void CmainDlg::showAbout() {
  CAboutDlg about(this);
  ui::runModal(about);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CAboutDlg>()) {
  ui_->setupUi(this);
  ui::applyDialogUnits(*this);
  ui_->programIcon->setPixmap(programIcon().pixmap(64));
}

CAboutDlg::~CAboutDlg() = default;

}  // namespace vz::launcher
