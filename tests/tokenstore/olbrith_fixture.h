// Olbrith's tests: a software key directory, the Olbrith exports, and direct
// PKCS#11 access to the same module for what Olbrith itself cannot do
// (objects of other applications, reading a key behind Olbrith's back).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/pkcs11_module.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"
#include "tokenstore/Olbrith.h"

namespace olbrith_test {

// Four 500-byte buffers, as the programs pass them, plus a guard buffer that
// ListToken must never touch.
struct SerialBuffers {
  std::array<std::array<char, 500>, 5> buffers{};
  std::array<char*, 5> pointers{};
  SerialBuffers() {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      buffers[i].fill('#');
      pointers[i] = buffers[i].data();
    }
  }
  std::string serial(std::size_t i) const { return std::string(buffers[i].data()); }
  bool untouched(std::size_t i) const {
    for (char c : buffers[i]) {
      if (c != '#') return false;
    }
    return true;
  }
};

// The 16-byte serial field as a key shows it: the serial padded with blanks.
inline std::string padded(const std::string& serial) { return serial + std::string(16 - serial.size(), ' '); }

// Opens the key with the given serial (the first key for ""); fails the test otherwise.
inline unsigned long openKey(const std::string& serial) {
  unsigned long session = 0;
  EXPECT_EQ(OpenDevice(&session, serial.c_str()), 1) << "OpenDevice(" << serial << ")";
  return session;
}

class OlbrithTest : public ::testing::Test {
 protected:
  vz::test::SoftKeyDir keys;

  unsigned long open(const std::string& serial = "") { return openKey(serial); }

  void TearDown() override { CloseDevice(0); }
};

// Direct PKCS#11 access to the configured module, initialised for the
// object's lifetime (tolerating a module that Olbrith already initialised).
class DirectCryptoki {
 public:
  DirectCryptoki();
  ~DirectCryptoki();
  CK_FUNCTION_LIST* operator->() const { return module_->functions(); }
  CK_SESSION_HANDLE openSession(const std::string& serial);
  // A token data object with the given label, application and value.
  void createData(CK_SESSION_HANDLE session, const std::string& label, const std::string& application,
                  const std::string& value);

 private:
  std::unique_ptr<vz::Pkcs11Module> module_;
  bool finalize_ = false;
};

}  // namespace olbrith_test
