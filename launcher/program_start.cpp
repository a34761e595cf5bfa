#include "launcher/program_start.h"

#include <QProcess>
#include <iostream>

#include "common/dynamic_library.h"

namespace vz::launcher {

bool startProgram(const std::filesystem::path& directory, const std::string& fileName) {
  const std::filesystem::path program = directory / fileName;
  QProcess process;
  process.setProgram(QString::fromStdString(program.string()));
  process.setWorkingDirectory(QString::fromStdString(directory.string()));
  if (process.startDetached()) return true;
  std::cerr << ownFileName() << ": cannot start " << program.string() << ": "
            << process.errorString().toStdString() << std::endl;
  return false;
}

}  // namespace vz::launcher
