#include "ui/application_scope.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vz::ui {
namespace {

bool hasDisplay() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// Qt's application object belongs on the process's first thread.
bool onProcessMainThread() {
#if defined(__linux__)
  return syscall(SYS_gettid) == getpid();
#else
  return true;
#endif
}

}  // namespace

ApplicationScope::ApplicationScope() {
  QCoreApplication* existing = QCoreApplication::instance();
  if (existing != nullptr) {
    if (qobject_cast<QApplication*>(existing) == nullptr) {
      error_ = "无法显示窗口：宿主程序的 Qt 应用对象不支持窗口（需要 QApplication）";
    }
    return;
  }
  if (!hasDisplay()) {
    error_ = "无法显示窗口：没有图形显示（DISPLAY、WAYLAND_DISPLAY 与 QT_QPA_PLATFORM 均未设置）";
    return;
  }
  if (!onProcessMainThread()) {
    error_ = "无法显示窗口：宿主程序没有 Qt 应用对象，且调用不在进程的主线程上";
    return;
  }
  // QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "vidozozir";
  static char* argv[] = {name, nullptr};
  owned_ = std::make_unique<QApplication>(argc, argv);
}

ApplicationScope::~ApplicationScope() {
  if (owned_ == nullptr) return;
  // Objects of the call that asked for deferred deletion go before the application.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  owned_.reset();
}

}  // namespace vz::ui
