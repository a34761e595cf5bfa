// The office suite's processes: whether one runs, and the suite started
// for one conversion and ended with everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vz::transfer {

// Whether a process whose name (as /proc/PID/comm gives it) contains
// exeName runs; the search is case-sensitive. Nothing when the process
// list cannot be read.
std::optional<bool> checkOfficeProcess(const std::string& exeName);

// A program run in a process group of its own, its standard error kept in
// a file. Whatever still runs of the group when the object dies is ended:
// only what this object started, never a process of the user's.
class OfficeRun {
 public:
  // Throws std::system_error when the program cannot be started.
  OfficeRun(const std::vector<std::string>& argv, const std::filesystem::path& errorLog);
  ~OfficeRun();
  OfficeRun(const OfficeRun&) = delete;
  OfficeRun& operator=(const OfficeRun&) = delete;

  // Waits for the program to end, at most limit; its exit status when it
  // exited, nothing when it was still running (it is then ended) or died
  // by a signal.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends every process of the group that still runs.
  void endAll();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace vz::transfer
