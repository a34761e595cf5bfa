// Software USB keys for tests: a fresh key directory in which a test creates,
// enrols, plugs and unplugs keys with the softkey tool, while the module
// (build/lib/libsoftkey-pkcs11.so) is the configured PKCS#11 module.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace vz::test {

struct SoftKeySpec {
  std::string serial = "VZ00000000000001";  // up to 16 characters of A-Z a-z 0-9 - _
  std::string label = "Demo Key";
  std::string userPin = "12345678", soPin = "87654321";
  unsigned pinRetries = 10;
  std::string manufacturer = "Vidozozir", model = "SoftKey";
  std::string holder = "示范单位";  // CN of the issued certificates
  bool enrol = true;                // signing + encryption pairs under the demo CA
};

// A fresh key directory; while it lives SOFTKEY_DIR points at it and
// VIDOZOZIR_PKCS11_MODULE at build/lib/libsoftkey-pkcs11.so.
//
// Every method runs the softkey tool and throws std::runtime_error (which
// fails the test) when the tool fails. The tool runs without SOFTKEY_FAULT,
// so faults a test injects hit only the test's own process.
class SoftKeyDir {
 public:
  SoftKeyDir();
  ~SoftKeyDir();
  SoftKeyDir(const SoftKeyDir&) = delete;
  SoftKeyDir& operator=(const SoftKeyDir&) = delete;

  const std::filesystem::path& path() const;
  // Creates the key (plugged in) and, with spec.enrol, enrols it: about a
  // second for the two RSA-2048 key pairs.
  void createKey(const SoftKeySpec& spec = {});
  void plug(const std::string& serial);
  void unplug(const std::string& serial);
  void deleteKey(const std::string& serial);
  // Runs "softkey --dir <this directory> <args>"; args are shell words (see shellQuote).
  std::string tool(const std::string& args);

  // The key's file (to damage it in a test, for one).
  std::filesystem::path keyFile(const std::string& serial) const;
  // Tries left before the user PIN locks, as `softkey list` reports them.
  unsigned userPinTriesLeft(const std::string& serial);

 private:
  TempDir dir_;
  ScopedEnv keyDir_;
  ScopedEnv module_;
};

// One shell word: 'text' with quotes escaped.
std::string shellQuote(const std::string& text);
std::filesystem::path softkeyTool();  // build/bin/softkey

}  // namespace vz::test
