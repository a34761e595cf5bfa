// Olbrith's tests: a software key directory, the Olbrith exports, and direct
// PKCS#11 access to the same module for what Olbrith itself cannot do
// (objects of other applications, reading a key behind Olbrith's back).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/pkcs11_client.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"
#include "tokenstore/Olbrith.h"

namespace vz::olbrith_test {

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

// A read/write session on a key through the configured module, beside Olbrith
// (tolerating a module that Olbrith already initialised), for what Olbrith
// itself cannot do.
class DirectSession {
 public:
  explicit DirectSession(const std::string& serial);  // throws when no key has that serial
  // A token data object with the given label, application and value.
  void createData(const std::string& label, const std::string& application, const std::string& value);
  // The data objects of every application.
  std::vector<CK_OBJECT_HANDLE> dataObjects();

 private:
  CK_FUNCTION_LIST* module_;
  vz::pkcs11::Initialization initialization_;
  vz::pkcs11::Session session_;
};

}  // namespace vz::olbrith_test
