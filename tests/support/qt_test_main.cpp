// main() of the test programs that open windows: one QApplication for the
// whole run (offscreen unless the environment names another platform), and
// an operator with an empty queue underneath every test, so that a window no
// test expected fails the running test and is closed instead of waiting.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

#include "ui/testing/operator.h"

namespace {

QtMessageHandler gStandardHandler = nullptr;

// The offscreen platform says this of every message box; it means nothing here.
void dropOffscreenNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  gStandardHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  gStandardHandler = qInstallMessageHandler(dropOffscreenNoise);
  QApplication app(argc, argv);
  vz::ui::testing::Operator unattended;
  return RUN_ALL_TESTS();
}
