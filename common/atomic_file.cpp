/*
 * Implements the header's two kinds of write. writeAll loops over write() until every byte is out.
 * writeFileAtomically fills a hidden temporary file beside the target, flushes it, renames it over
 * the target and then flushes the directory through syncDirectory. Every failing step is turned
 * into a std::system_error by fail, which carries errno, the step name and the path.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/unique_fd.h"

namespace vz {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  // errno is read here, so fail must be called straight after the failing call, before anything
  // else can change errno.
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write of n bytes the span moves forward by n and the loop writes the rest; on
    // EINTR it retries with the same span.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void syncDirectory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("open directory", dir);
  if (::fsync(fd.get()) != 0) fail("fsync directory", dir);
}

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> content, unsigned mode) {
  // A bare file name has no parent, so the current directory is used. The temporary must sit in
  // the target's directory so that rename stays on one filesystem.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // For example, "a/b.txt" gives "a/.b.txt.XXXXXX". mkstemp rewrites the Xs inside temp's own
  // buffer, which is why temp is a mutable string.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) fail("create temporary file for", path);
  bool renamed = false;
  try {
    if (::fchmod(fd.get(), mode) != 0) fail("chmod", temp);
    if (!writeAll(fd.get(), content)) fail("write", temp);
    if (::fsync(fd.get()) != 0) fail("fsync", temp);
    // release comes before close so that UniqueFd does not close the descriptor a second time.
    if (::close(fd.release()) != 0) fail("close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename into", path);
    renamed = true;
    syncDirectory(dir);
  } catch (...) {
    // Once the rename has happened the temporary name is gone, so only earlier failures unlink it.
    // A failed directory sync leaves the new content in place but still throws.
    if (!renamed) ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace vz
