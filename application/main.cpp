// Senmora: the seal application. Takes no arguments; ends when its window closes.
#include <QApplication>

#include "application/main_window.h"
#include "application/upload.h"
#include "ui/window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  vz::ui::identifyProgram(QStringLiteral("vidozozir-Senmora"), QStringLiteral(":/Senmora/icon-%1.png"));
  vz::application::UploadWorkers workers;
  {
    vz::application::CSenmoraDlg window(vz::application::SenmoraSettings::fromConfiguration(), workers);
    vz::ui::runModal(window);
  }
  // An upload the user stopped waiting for may still run: it ends with the
  // transfer's own time-outs at the latest, before the program tears down.
  workers.waitForAll();
  return 0;
}
