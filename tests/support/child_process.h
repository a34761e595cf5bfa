// A program started by a test or benchmark with its standard output on a
// pipe: read what it prints, signal it, and collect how it ended and how
// much memory it used at its peak. A child still running when the object
// dies is killed and reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace vz::test {

class ChildProcess {
 public:
  // argv[0] is looked up in PATH when it has no slash. Throws
  // std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output without its line end; empty at the end.
  std::string readLine();
  // The rest of the output.
  std::string readAll();
  void signal(int number);

  struct Exit {
    int status = 0;       // as waitpid gives it
    double peakMiB = 0;   // the child's peak resident size
    bool exitedWith(int code) const;
  };
  Exit wait();

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

}  // namespace vz::test
