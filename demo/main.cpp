// vidozozir-demo: the life of a seal on one machine (see walkthrough.h), the
// program behind `./dev demo`.
//
//   vidozozir-demo [--offscreen] DIR    the walk-through in the demo folder DIR
//   vidozozir-demo --scripted STEP DIR  one program's windows offscreen (the walk-through runs these)
//
// With a display that answers, the real programs open their windows and the
// user answers them; without one (or with --offscreen) the scripted operator
// does, and every window is saved as a PNG. Exit status: 0 every step done,
// 1 a step failed (named in the summary), 2 a wrong command line.
#include <QApplication>
#include <QGuiApplication>
#include <QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "demo/display.h"
#include "demo/scripted_steps.h"
#include "demo/walkthrough.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::cerr << "usage: vidozozir-demo [--offscreen] DIR\n"
               "       vidozozir-demo --scripted senmora|drovane|stamp DIR\n";
  return 2;
}

QtMessageHandler standardHandler = nullptr;

// The offscreen platform says this of every message box, and Qt this of a
// session without a runtime directory (root on a fresh machine); neither
// means anything to the demo's reader.
void dropNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
  standardHandler(type, context, message);
}

// Works in the demo folder: the file dialog opens where the papers lie.
int runScripted(int argc, char** argv, const std::string& step, const fs::path& dir) {
  std::error_code error;
  fs::current_path(dir, error);
  if (error) {
    std::cout << "failed: cannot work in " << dir.string() << ": " << error.message() << '\n';
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  standardHandler = qInstallMessageHandler(dropNoise);
  QApplication application(argc, argv);
  return vz::demo::runScriptedStep(step, vz::demo::Layout(dir), std::cout);
}

// The walk-through draws its pictures offscreen; on screen, the programs it
// starts get the environment's own platform back.
int runWalkthrough(int argc, char** argv, bool forceOffscreen, const fs::path& dir) {
  const std::optional<std::string> display = forceOffscreen ? std::nullopt : vz::demo::reachableDisplay();
  const std::optional<QByteArray> platform =
      qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? std::optional(qgetenv("QT_QPA_PLATFORM")) : std::nullopt;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  standardHandler = qInstallMessageHandler(dropNoise);
  QGuiApplication application(argc, argv);
  if (display) {
    if (platform) {
      qputenv("QT_QPA_PLATFORM", *platform);
    } else {
      qunsetenv("QT_QPA_PLATFORM");
    }
  }

  vz::demo::Options options{vz::demo::Layout(fs::absolute(dir)), display ? vz::demo::Mode::OnScreen : vz::demo::Mode::Offscreen,
                            fs::path(vz::ownDirectory()) / "vidozozir-demo", fs::path(vz::ownDirectory()), &std::cout};
  if (display) {
    std::cout << "The life of a seal, on " << *display
              << ": each program opens its window; do what the line under each step says, then close it.\n";
  } else {
    std::cout << "The life of a seal, offscreen (" << (forceOffscreen ? "as asked" : "no display answers")
              << "): the scripted operator answers every window and saves it as a picture.\n";
  }
  const vz::demo::Report report = vz::demo::runWalkthrough(options);
  vz::demo::printSummary(report, options, std::cout);
  return report.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--scripted") return runScripted(argc, argv, args[1], args[2]);
  if (args.size() == 2 && args[0] == "--offscreen") return runWalkthrough(argc, argv, true, args[1]);
  if (args.size() == 1 && !args[0].starts_with("--")) return runWalkthrough(argc, argv, false, args[0]);
  return usage();
}
