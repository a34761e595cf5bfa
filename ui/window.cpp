#include "ui/window.h"

#include <QDialog>
#include <QVariant>

#include "ui/gui_thread.h"

namespace vz::ui {

void markAutonomous(QWidget& window) { window.setProperty(kAutonomousProperty, true); }

bool isAutonomous(const QWidget& window) { return window.property(kAutonomousProperty).toBool(); }

int runModal(QDialog& dialog) {
  requireGuiThread("a modal window");
  return dialog.exec();
}

}  // namespace vz::ui
