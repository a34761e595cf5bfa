/*
 * Finds or creates the user's private temporary directory. It creates the directory, accepting one
 * that already exists, then checks it with lstat. A symbolic link, a non-directory, another owner
 * or any group or other permission bit throws through refuse.
 */
#include "common/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vz {
namespace {

std::filesystem::path candidate() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used; an empty or relative one falls back to /tmp.
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "vidozozir";
  return std::filesystem::path("/tmp") / ("vidozozir-" + std::to_string(getuid()));
}

[[noreturn]] void refuse(const std::filesystem::path& dir, const std::string& why) {
  throw std::runtime_error("临时目录 " + dir.string() + " 不可用：" + why);
}

}  // namespace

std::filesystem::path privateTempDir() {
  const std::filesystem::path dir = candidate();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) refuse(dir, std::strerror(errno));
  struct stat st {};
  // lstat: a symbolic link planted by someone else must not redirect our files.
  if (lstat(dir.c_str(), &st) != 0) refuse(dir, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) refuse(dir, "它是一个符号链接");
  if (!S_ISDIR(st.st_mode)) refuse(dir, "它不是目录");
  if (st.st_uid != getuid()) refuse(dir, "它属于其他用户");
  // For example, mode 0750 leaves 0050 here and is refused, while 0700 passes.
  if ((st.st_mode & 077) != 0) refuse(dir, "其他用户可以访问它");
  return dir;
}

}  // namespace vz
