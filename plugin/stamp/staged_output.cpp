/*
 * Stages output files in a fresh directory inside the target directory and moves them into place
 * together on commit. Each name passed to stage() is recorded; commit() flushes every staged file,
 * renames each into the target and syncs the target directory. The destructor removes the staging
 * directory with whatever is still in it, ignoring errors.
 */
#include "plugin/stamp/staged_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw StampError(what + " " + path.string() + ": " + std::strerror(errno));
}

void flushFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fail("cannot flush", path);
}

}  // namespace

// An empty target means the current directory; mkdtemp fills in the X's in place, hence a writable
// string.
StagedOutput::StagedOutput(const std::filesystem::path& target) : target_(target.empty() ? "." : target) {
  std::string pattern = (target_ / ".yastel-stamp.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a staging directory in", target_);
  staging_ = pattern;
}

StagedOutput::~StagedOutput() {
  std::error_code ignored;
  std::filesystem::remove_all(staging_, ignored);
}

// Only the name is recorded; the caller writes the file at the returned path.
std::filesystem::path StagedOutput::stage(const std::string& name) {
  names_.push_back(name);
  return staging_ / name;
}

void StagedOutput::commit() {
  // Every file is flushed before any is renamed, so a file that appears in the target already has
  // its bytes on disk.
  for (const auto& name : names_) flushFile(staging_ / name);
  for (const auto& name : names_) {
    if (::rename((staging_ / name).c_str(), (target_ / name).c_str()) != 0) fail("cannot move into place", target_ / name);
  }
  try {
    // Syncing the directory makes the renames themselves durable.
    syncDirectory(target_);
  } catch (const std::system_error& e) {
    throw StampError(e.what());
  }
}

}  // namespace vz::stamp
