#include "launcher/program_start.h"

#include <QProcess>
#include <iostream>

#include "common/dynamic_library.h"

namespace vz::launcher {
namespace {

bool cannotStart(const std::filesystem::path& program, const std::string& why) {
  std::cerr << ownFileName() << ": cannot start " << program.string() << ": " << why << std::endl;
  return false;
}

}  // namespace

bool startProgram(const std::filesystem::path& directory, const std::string& fileName) {
  const std::filesystem::path program = directory / fileName;
  // Never a program of that name found on the search path instead of the product's own.
  if (!program.is_absolute()) return cannotStart(program, "the program directory is unknown");
  QProcess process;
  process.setProgram(QString::fromStdString(program.string()));
  process.setWorkingDirectory(QString::fromStdString(directory.string()));
  if (!process.startDetached()) return cannotStart(program, process.errorString().toStdString());
  return true;
}

}  // namespace vz::launcher
