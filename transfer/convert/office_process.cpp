/*
 * Finds running processes by name, and starts, waits for and ends a helper program together with
 * its whole process group. checkOfficeProcess and the group check behind OfficeRun both list /proc
 * through processIds and read each process's files there. An OfficeRun spawns its program as
 * leader of a new group; wait polls that leader against a deadline, and endAll, which the
 * destructor also runs, signals the whole group so processes the leader left behind are ended
 * before the leader is reaped.
 */
#include "transfer/convert/office_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

// The process environment, passed unchanged to the spawned program.
extern char** environ;

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;

// wait and endAll check every 50 ms; after SIGTERM the group gets 3 s before SIGKILL.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kGraceAfterTerm = std::chrono::seconds(3);

// Process ids in ascending order, as the kernel lists them.
std::optional<std::vector<long>> processIds() {
  std::error_code error;
  fs::directory_iterator proc("/proc", error);
  if (error) return std::nullopt;
  std::vector<long> ids;
  for (const fs::directory_entry& entry : proc) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entry names are process ids; other entries such as "self" are skipped.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ids.push_back(std::stol(name));
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whether a process of the group runs (a zombie that nobody reaps does not count).
bool groupAlive(pid_t group) {
  // Signal 0 only tests: an error other than EPERM means no member can be found, while EPERM means
  // a member exists that may not be signalled, so the scan goes on.
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  const std::optional<std::vector<long>> ids = processIds();
  // When /proc cannot be listed the group counts as alive, so endAll still signals it.
  if (!ids) return true;
  for (const long id : *ids) {
    std::ifstream statFile("/proc/" + std::to_string(id) + "/stat");
    std::string stat;
    if (!statFile || !std::getline(statFile, stat)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long processGroup = 0;
    std::istringstream fields(stat.substr(close + 1));
    // A group whose only remaining members are zombies counts as ended.
    if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z') return true;
  }
  return false;
}

}  // namespace

std::optional<bool> checkOfficeProcess(const std::string& exeName) {
  const std::optional<std::vector<long>> ids = processIds();
  // Nothing when /proc cannot be listed, so the caller can tell "unknown" from "not running".
  if (!ids) return std::nullopt;
  for (const long id : *ids) {
    std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
    std::string name;
    // A substring match on the command name: the first process whose name contains exeName gives
    // true.
    if (comm && std::getline(comm, name) && name.find(exeName) != std::string::npos) return true;
  }
  return false;
}

OfficeRun::OfficeRun(const std::vector<std::string>& argv, const fs::path& errorLog) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child reads from /dev/null and writes standard output there; standard error goes to
  // errorLog, created or truncated with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Group 0 with POSIX_SPAWN_SETPGROUP makes the child leader of a new group whose id is its pid,
  // which endAll signals as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  // The pointers refer into argv's strings, which outlive the spawn call; posix_spawnp looks
  // args[0] up in PATH.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // On failure the constructor throws, so no OfficeRun exists and no destructor runs for it.
  if (error != 0) throw std::system_error(error, std::generic_category(), "start " + argv.at(0));
}

// Destroying a run ends its whole group, whether wait was called, returned or timed out.
OfficeRun::~OfficeRun() { endAll(); }

std::optional<int> OfficeRun::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!reaped_) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than EINTR also stops the polling and marks the child reaped.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      reaped_ = true;
      break;
    }
    // At the deadline the group is ended and nothing is returned.
    if (std::chrono::steady_clock::now() >= deadline) {
      endAll();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The exit code is returned only for a normal exit; a run ended by a signal gives nothing.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

void OfficeRun::endAll() {
  // A pid_ of zero or below is skipped, since kill with -0 would signal the caller's own group.
  if (pid_ <= 0) return;
  // The suite's launcher leaves its worker process running in the group.
  if (groupAlive(pid_)) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kGraceAfterTerm;
    while (groupAlive(pid_) && std::chrono::steady_clock::now() < deadline) {
      // The leader is reaped while the loop waits for the rest of its group.
      if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
      std::this_thread::sleep_for(kPoll);
    }
    // Members still alive after the grace period get SIGKILL, which cannot be caught.
    if (groupAlive(pid_)) ::kill(-pid_, SIGKILL);
  }
  // A blocking wait reaps the leader if the loop did not, so no zombie of it is left.
  if (!reaped_) {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

}  // namespace vz::transfer
