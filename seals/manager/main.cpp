// Drovane: the seal manager. Starts without arguments; the program ends when
// its window closes.
#include <QApplication>

#include "seals/manager/drovane_dialog.h"
#include "ui/window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  vz::ui::identifyProgram(QStringLiteral("vidozozir-Drovane"), QStringLiteral(":/Drovane/icon-%1.png"));
  vz::seals::CDrovaneDlg window(vz::seals::ServerSettings::fromConfiguration());
  vz::ui::runModal(window);
  return 0;
}
