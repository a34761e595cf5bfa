/*
 * Provides what tests need from the process around them: a temporary directory removed on
 * destruction, an environment variable set for a scope and then restored, locations inside the
 * build and source trees, whole-file reads and writes, and a shell command run with its combined
 * output. The location helpers chain: libDir, binDir, softkeyModule and demoPki all derive from
 * buildDir, which prefers VZ_BUILD_DIR. ScopedEnv records the previous value on construction, so
 * nested scopes unwind in reverse order.
 */
#include "tests/support/test_env.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/dynamic_library.h"

namespace vz::test {
namespace {

// Throws instead of returning an empty path, so a missing variable says how the tests are meant to
// be run.
std::filesystem::path fromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set; run the tests through ctest");
  return value;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vz-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place and creates the directory, which is why it needs the
  // writable buffer from pattern.data().
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Records whether the variable existed at all, so the destructor can tell a variable that was
  // unset from one that was set to an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::filesystem::path buildDir() {
  // ctest names the tree; a benchmark started by hand lives in its bin/.
  if (std::getenv("VZ_BUILD_DIR") == nullptr) return std::filesystem::path(ownDirectory()).parent_path();
  return fromEnv("VZ_BUILD_DIR");
}
std::filesystem::path sourceDir() {
  // Falls back to VZ_SOURCE_TREE, a macro fixed when this file was compiled.
  if (std::getenv("VZ_SOURCE_DIR") == nullptr) return VZ_SOURCE_TREE;
  return fromEnv("VZ_SOURCE_DIR");
}
std::filesystem::path libDir() { return buildDir() / "lib"; }
std::filesystem::path binDir() { return buildDir() / "bin"; }
std::filesystem::path softkeyModule() { return libDir() / "libsoftkey-pkcs11.so"; }
std::filesystem::path softhsmModule() { return "/usr/lib/softhsm/libsofthsm2.so"; }
std::filesystem::path demoPki() { return buildDir() / "share" / "vidozozir" / "demo-pki"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream state is checked after writing, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int run(const std::string& command, std::string* output) {
  // Appending 2>&1 sends stderr through the same pipe, so output holds both streams.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (output) *output = text;
  // pclose returns a wait status. Only a normal exit yields its exit code; a process killed by a
  // signal gives -1, the same value as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vz::test
