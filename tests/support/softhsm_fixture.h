// SoftHSM2 as a second, independent PKCS#11 module for tests.
//
// SoftHSM2's module is /usr/lib/softhsm/libsofthsm2.so. It reads the file
// named by SOFTHSM2_CONF, whose "directories.tokendir" holds its tokens;
// `softhsm2-util --init-token --free --label L --so-pin S --pin P` initialises
// a token in the free slot. SoftHSM2 always shows one more, uninitialised
// token beside those it holds, and it reads its token directory when it is
// initialised: a process that had it initialised before initToken sees the
// new token after its next C_Finalize / C_Initialize.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace vz::test {

struct SoftHsmTokenSpec {
  std::string label = "SoftHSM Token";
  std::string soPin = "87654321", userPin = "12345678";
  bool enrol = false;               // signing + encryption pairs under the demo CA, as the software key's
  std::string holder = "示范单位";  // CN of the issued certificates
};

// A fresh SoftHSM2 token directory and configuration; while it lives
// SOFTHSM2_CONF points at it, VIDOZOZIR_PKCS11_MODULE at SoftHSM2's module and
// VIDOZOZIR_TOKEN_URI at every SoftHSM2 token (kEveryToken: its slots are not
// removable, so without a URI none of its tokens would count as a USB key).
class SoftHsmDir {
 public:
  static constexpr char kEveryToken[] = "pkcs11:manufacturer=SoftHSM%20project";

  SoftHsmDir();
  ~SoftHsmDir();
  SoftHsmDir(const SoftHsmDir&) = delete;
  SoftHsmDir& operator=(const SoftHsmDir&) = delete;

  const std::filesystem::path& path() const;
  std::filesystem::path configFile() const;
  // Initialises a token in the free slot (and enrols it with the enrolment
  // code of the software key when spec.enrol); returns the token's serial
  // number without its blank padding. Fails the test on error.
  std::string initToken(const SoftHsmTokenSpec& spec = {});

 private:
  TempDir dir_;
  ScopedEnv config_;
  ScopedEnv module_;
  ScopedEnv tokenUri_;
};

}  // namespace vz::test
