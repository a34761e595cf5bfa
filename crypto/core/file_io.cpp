/*
 * Wraps POSIX open, fstat, read, lseek and write so that the streaming code gets whole transfers,
 * or a Failure carrying the system's text for errno. readUpTo is the only read loop. readExactly
 * and readExactlyAt build on it and treat a short result as a file that changed. The positioned
 * variants seek first, so they move the descriptor's own offset for any later call.
 */
#include "crypto/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "crypto/core/failure.h"

namespace vz::crypto {

UniqueFd openForReading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fd;
  struct stat info {};
  // open with O_RDONLY can succeed on a directory, hence the fstat check. A failing fstat also
  // yields an empty descriptor without any error text.
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) return UniqueFd();
  return fd;
}

std::uint64_t fileSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw fileFailure("读取文件长度", errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t readUpTo(int fd, std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  // A length of 0 returns 0 without calling read.
  while (done < length) {
    const ssize_t n = ::read(fd, data + done, length - done);
    if (n < 0) {
      // An interrupted read is retried without counting anything.
      if (errno == EINTR) continue;
      throw fileFailure("读取文件", errno);
    }
    // Zero means end of file, so the bytes read so far are returned and may be fewer than length.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void readExactly(int fd, std::uint8_t* data, std::size_t length) {
  if (readUpTo(fd, data, length) != length) throw Failure::platform("读取文件失败：文件在处理过程中被改动");
}

void readExactlyAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length) {
  // The seek sets the position from which readExactly then reads.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw fileFailure("定位文件", errno);
  readExactly(fd, data, length);
}

void writeAll(int fd, const std::uint8_t* data, std::size_t length) {
  // errno is read right after the common writer reports failure, so its text describes that
  // writer's last failing call.
  if (!vz::writeAll(fd, {data, length})) throw fileFailure("写入文件", errno);
}

void writeAllAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw fileFailure("定位文件", errno);
  writeAll(fd, data, length);
}

}  // namespace vz::crypto
