// What every test needs of its surroundings: a directory of its own, scoped
// environment variables, and where the build put the modules and tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vz::test {

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable; restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::filesystem::path buildDir();   // top of the build tree (VZ_BUILD_DIR, else the parent of the program's bin/)
std::filesystem::path sourceDir();  // top of the source tree (VZ_SOURCE_DIR, else the one it was built from)
std::filesystem::path libDir();     // build/lib: the deliverables and the software key module
std::filesystem::path binDir();     // build/bin: programs and tools
std::filesystem::path softkeyModule();  // build/lib/libsoftkey-pkcs11.so
std::filesystem::path softhsmModule();  // SoftHSM2's module as Debian installs it
std::filesystem::path demoPki();        // build/share/vidozozir/demo-pki

// Reads and writes whole files (test fixtures).
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// Runs a shell command; returns its exit status and fills output (stdout+stderr).
int run(const std::string& command, std::string* output = nullptr);

}  // namespace vz::test
