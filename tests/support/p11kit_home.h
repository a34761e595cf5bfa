// A p11-kit configuration of one's own, for tests and benchmarks that reach
// keys through p11-kit's proxy: a home directory whose
// ~/.config/pkcs11/modules/ registers modules, and the command line that runs
// a program which p11-kit serves from it.
//
// p11-kit reads a user's own configuration, but not root's (as CI runs):
// there the program runs as the unprivileged user "nobody" (setpriv) with this
// home, and every directory it must write is handed over to that user. The
// build tree may lie where that user cannot read (under /root): programs and
// modules run from copies in the home (stage()), as an install places them.
// Nothing is written outside the temporary directories; the modules
// registered for the whole machine (SoftHSM2's, OpenSC's) are loaded as well.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace vz::test {

class P11KitHome {
 public:
  P11KitHome();  // throws std::runtime_error when it cannot be set up

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path modulesDir() const;
  // Copies build/bin/<program>s and build/lib/<library>s into bin/ and lib/
  // of the home (the programs' run paths find the libraries there); returns
  // the copies' folder (bin/ and lib/ beside each other).
  std::filesystem::path stage(const std::vector<std::string>& programs, const std::vector<std::string>& libraries) const;
  // Writes modulesDir()/<name>.module naming the module.
  void registerModule(const std::string& name, const std::filesystem::path& module) const;
  // Lets the program's user read and write the tree (as root: chown to nobody).
  void handOver(const std::filesystem::path& tree) const;
  // argv of a program run in this home, as the unprivileged user when this
  // process is root; env holds "NAME=value" settings and "-NAME" removals. A
  // sanitizer's suppression file is handed a copy the user can read.
  std::vector<std::string> command(const std::vector<std::string>& argv, const std::vector<std::string>& env) const;
  // The same as one shell command line.
  std::string shellCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) const;

 private:
  std::string readableLsanOptions() const;
  TempDir dir_;
};

}  // namespace vz::test
