/*
 * Starts a program with fork and execve, with its standard output on a pipe the parent reads
 * through readLine and readAll. The program path is resolved before fork, so a missing program
 * throws in the parent. wait reaps the child, reports its peak resident size, and clears pid_ so
 * that the destructor, which otherwise kills and reaps, does nothing.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vz::test {

namespace {

// The program's path: as given when it has a slash, else found in PATH.
std::string programPath(const std::string& name) {
  // Each PATH entry is tried in order and the first executable match wins. With PATH "/a:/b" and
  // name "x", it tries "/a/x" and then "/b/x". Without PATH, "/usr/bin:/bin" is searched.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t end = std::min(dirs.find(':'), dirs.size());
    const std::string candidate = std::string(dirs.substr(0, end)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  throw std::runtime_error(name + " is not in PATH");
}

}  // namespace

// A plain fork, not posix_spawn: a child made with vfork counts the parent's
// memory in its peak resident size until it calls exec.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // `argv.at(0)` throws std::out_of_range when argv is empty.
  const std::string program = programPath(argv.at(0));
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Both ends close on exec. dup2 gives the child a stdout copy without that flag. The parent's
  // copy of the write end closes when `write` leaves scope, so reads see end of file once the
  // child exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  output_.reset(fds[0]);
  const UniqueFd write(fds[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {  // only async-signal-safe calls until exec
    ::dup2(write.get(), STDOUT_FILENO);
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Reading one byte at a time consumes nothing past the newline, so later reads start at the next
// line. An empty line and the end of output both return an empty string.
std::string ChildProcess::readLine() {
  std::string line;
  char c;
  while (::read(output_.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ChildProcess::readAll() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(output_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void ChildProcess::signal(int number) { ::kill(pid_, number); }

// ru_maxrss is in KiB on Linux, so 204800 gives 200.0 MiB.
ChildProcess::Exit ChildProcess::wait() {
  Exit exit;
  rusage usage{};
  ::wait4(pid_, &exit.status, 0, &usage);
  pid_ = -1;
  exit.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return exit;
}

// False when the child died from a signal.
bool ChildProcess::Exit::exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace vz::test
