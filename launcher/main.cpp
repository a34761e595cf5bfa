// main: the launcher. Starts without arguments, shows the task choice, starts
// Senmora or Drovane from its own directory and ends.
#include <QApplication>

#include "common/dynamic_library.h"
#include "launcher/main_dialog.h"
#include "ui/window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Desktops show the window with the menu entry's name and icon (the Wayland
  // application id; X11 desktops match the window class, StartupWMClass).
  QGuiApplication::setDesktopFileName(QStringLiteral("vidozozir-main"));
  vz::launcher::CmainDlg window(vz::ownDirectory());
  vz::ui::runModal(window);
  return 0;
}
