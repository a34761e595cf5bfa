// main: the launcher. Starts without arguments, shows the task choice, starts
// Senmora or Drovane from its own directory and ends.
#include <QApplication>

#include "common/dynamic_library.h"
#include "launcher/main_dialog.h"
#include "ui/window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  vz::launcher::CmainDlg window(vz::ownDirectory());  // registers the launcher's resources, its icon among them
  vz::ui::identifyProgram(QStringLiteral("vidozozir-main"), QStringLiteral(":/launcher/icon-%1.png"));
  vz::ui::runModal(window);
  return 0;
}
