// The software key module as the tests drive it: loaded through its real
// path with dlopen, called through its function list, finalised at the end.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/pkcs11_module.h"
#include "softkey/attributes.h"
#include "common/openssl_ptr.h"
#include "tests/support/softkey_fixture.h"

namespace vz::softkey::test {

// Compares return values by name in failure messages.
struct Rv {
  CK_RV value;
  bool operator==(const Rv& other) const { return value == other.value; }
};
void PrintTo(const Rv& rv, std::ostream* out);
#define EXPECT_CKR(expected, call) EXPECT_EQ(::vz::softkey::test::Rv{expected}, ::vz::softkey::test::Rv{call})
#define ASSERT_CKR(expected, call) ASSERT_EQ(::vz::softkey::test::Rv{expected}, ::vz::softkey::test::Rv{call})

class Module {
 public:
  // Loads the module; initialises it unless told not to.
  explicit Module(bool initialize = true);
  ~Module();  // C_Finalize, whatever state the test left
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST* operator->() const { return module_->functions(); }

  std::vector<CK_SLOT_ID> slots() const;
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;
  CK_SLOT_ID slotOf(const std::string& serial) const;  // fails the test when absent
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, bool readWrite = true) const;
  CK_STATE state(CK_SESSION_HANDLE session) const;  // fails the test when the session has none
  CK_RV login(CK_SESSION_HANDLE session, const std::string& pin, CK_USER_TYPE user = CKU_USER) const;
  CK_RV setPin(CK_SESSION_HANDLE session, const std::string& oldPin, const std::string& newPin) const;

  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern = {}) const;
  std::vector<CK_OBJECT_HANDLE> findByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) const;
  Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  bool flag(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  CK_RV createData(CK_SESSION_HANDLE session, const std::string& label, const Bytes& value,
                   CK_OBJECT_HANDLE* object, bool onToken = true) const;

 private:
  std::unique_ptr<Pkcs11Module> module_;
};

// One plain key in a fresh key directory, the module initialised and a
// read/write session open on the key.
struct KeyInSession {
  explicit KeyInSession(const std::string& serial);
  vz::test::SoftKeyDir keys;
  Module module;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// The private key (of the given use) and the certificate of an enrolled key.
struct EnrolledKey {
  CK_OBJECT_HANDLE privateKey;
  X509Ptr certificate;
};
EnrolledKey enrolledKey(const Module& module, CK_SESSION_HANDLE session, const std::string& container);

// A key without enrolment (fast to make).
vz::test::SoftKeySpec plainKey(const std::string& serial = "VZ00000000000001");

// build/bin/softkey_test_child: a second process (see child_main.cpp).
std::filesystem::path childProgram();

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace vz::softkey::test
