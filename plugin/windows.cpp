#include "plugin/windows.h"

#include <QApplication>

#include "ui/application_scope.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"

namespace vz::yastel {

bool withWindows(const std::function<void()>& fn) {
  if (QCoreApplication::instance() != nullptr) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
    ui::callOnGui(fn);
    return true;
  }
  const ui::ApplicationScope application;
  if (!application.ready()) return false;
  fn();
  return true;
}

void warn(const std::string& text) {
  withWindows([&text] { ui::warn(nullptr, "", text); });
}

}  // namespace vz::yastel
