/*
 * Implements the test helpers declared with Module. A Module loads the software key module by
 * path, calls C_Initialize when constructed and C_Finalize when destroyed, and its other methods
 * call through the function list. Lookups report unexpected return codes with EXPECT_CKR and carry
 * on with an empty or invalid result, while login, setPin and createData hand the code back for
 * the test to check. find runs a whole Init, FindObjects, Final cycle, attribute uses the two-call
 * length protocol, and enrolledKey combines both to pair a private key with its parsed
 * certificate.
 */
#include "tests/softkey/p11_test_util.h"

#include "tests/support/test_env.h"

namespace vz::softkey::test {

vz::test::SoftKeySpec plainKey(const std::string& serial) {
  vz::test::SoftKeySpec spec;
  spec.serial = serial;
  spec.enrol = false;
  return spec;
}

// keys and module are members, so both are constructed before this body runs: the key is written
// after the module is already loaded and initialised.
KeyInSession::KeyInSession(const std::string& serial) {
  keys.createKey(plainKey(serial));
  slot = module.slotOf(serial);
  session = module.open(slot);
}

std::filesystem::path childProgram() { return vz::test::binDir() / "softkey_test_child"; }

// Lets gtest print an Rv by its return-code name in EXPECT_CKR failures.
void PrintTo(const Rv& rv, std::ostream* out) { *out << ckrName(rv.value); }

// Throws std::runtime_error with the loader's message when loading fails, or with the code's name
// when C_Initialize fails.
Module::Module(bool initialize) {
  std::string error;
  module_ = Pkcs11Module::load(vz::test::softkeyModule().string(), &error);
  if (!module_) throw std::runtime_error(error);
  if (initialize) {
    const CK_RV rv = module_->functions()->C_Initialize(nullptr);
    if (rv != CKR_OK) throw std::runtime_error("C_Initialize: " + ckrName(rv));
  }
}

// Runs even if the test already called C_Finalize itself; the return code is ignored.
Module::~Module() { module_->functions()->C_Finalize(nullptr); }

std::vector<CK_SLOT_ID> Module::slots() const {
  CK_ULONG count = 0;
  // A null list asks only how many slots hold a token.
  EXPECT_CKR(CKR_OK, (*this)->C_GetSlotList(CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> list(count);
  if (count > 0) {
    EXPECT_CKR(CKR_OK, (*this)->C_GetSlotList(CK_TRUE, list.data(), &count));
  }
  // Trimmed to the count the second call wrote.
  list.resize(count);
  return list;
}

CK_TOKEN_INFO Module::tokenInfo(CK_SLOT_ID slot) const {
  CK_TOKEN_INFO info{};
  EXPECT_CKR(CKR_OK, (*this)->C_GetTokenInfo(slot, &info));
  return info;
}

CK_SLOT_ID Module::slotOf(const std::string& serial) const {
  for (CK_SLOT_ID slot : slots()) {
    const CK_TOKEN_INFO info = tokenInfo(slot);
    // serialNumber is a fixed-size padded field, so it is trimmed before comparing with the plain
    // serial.
    if (trimPadded(info.serialNumber, sizeof info.serialNumber) == serial) return slot;
  }
  ADD_FAILURE() << "no slot holds " << serial;
  // After recording the failure the test continues with this value as its slot.
  return CK_UNAVAILABLE_INFORMATION;
}

CK_SESSION_HANDLE Module::open(CK_SLOT_ID slot, bool readWrite) const {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // CKF_SERIAL_SESSION is always set; readWrite adds CKF_RW_SESSION.
  EXPECT_CKR(CKR_OK, (*this)->C_OpenSession(slot, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0), nullptr,
                                            nullptr, &session));
  return session;
}

CK_STATE Module::state(CK_SESSION_HANDLE session) const {
  CK_SESSION_INFO info{};
  EXPECT_CKR(CKR_OK, (*this)->C_GetSessionInfo(session, &info));
  return info.state;
}

CK_RV Module::login(CK_SESSION_HANDLE session, const std::string& pin, CK_USER_TYPE user) const {
  // The PIN goes as pin.size() bytes with no terminator; the const_cast only fits the non-const
  // parameter.
  return (*this)->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
}

CK_RV Module::setPin(CK_SESSION_HANDLE session, const std::string& oldPin, const std::string& newPin) const {
  return (*this)->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data())), oldPin.size(),
                           reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data())), newPin.size());
}

// pattern is taken by value so its storage outlives C_FindObjectsInit; an empty pattern matches
// every object the session can see.
std::vector<CK_OBJECT_HANDLE> Module::find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern) const {
  std::vector<CK_OBJECT_HANDLE> found;
  EXPECT_CKR(CKR_OK, (*this)->C_FindObjectsInit(session, pattern.data(), pattern.size()));
  for (;;) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    // One handle per call, until count comes back 0.
    EXPECT_CKR(CKR_OK, (*this)->C_FindObjects(session, &object, 1, &count));
    if (count == 0) break;
    found.push_back(object);
  }
  EXPECT_CKR(CKR_OK, (*this)->C_FindObjectsFinal(session));
  return found;
}

std::vector<CK_OBJECT_HANDLE> Module::findByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) const {
  return find(session, {{CKA_CLASS, &objectClass, sizeof objectClass}});
}

Bytes Module::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  CK_ATTRIBUTE query{type, nullptr, 0};
  EXPECT_CKR(CKR_OK, (*this)->C_GetAttributeValue(session, object, &query, 1));
  // An attribute reported unavailable yields an empty Bytes, the same as a zero-length value.
  if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  Bytes value(query.ulValueLen);
  query.pValue = value.data();
  // Second call fills a buffer of exactly the length the first call reported.
  EXPECT_CKR(CKR_OK, (*this)->C_GetAttributeValue(session, object, &query, 1));
  return value;
}

bool Module::flag(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  return booleanOf(attribute(session, object, type));
}

CK_RV Module::createData(CK_SESSION_HANDLE session, const std::string& label, const Bytes& value,
                         CK_OBJECT_HANDLE* object, bool onToken) const {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
  // sizeof counts the terminating NUL, so CKA_APPLICATION is stored as 7 bytes.
  char application[] = "e-Sign";
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_VALUE, const_cast<std::uint8_t*>(value.data()), value.size()},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_TOKEN, &token, sizeof token},
      {CKA_APPLICATION, application, sizeof application},
  };
  return (*this)->C_CreateObject(session, attributes, std::size(attributes), object);
}

EnrolledKey enrolledKey(const Module& module, CK_SESSION_HANDLE session, const std::string& container) {
  // The ID is the container bytes plus two zero bytes; "AB" gives 41 42 00 00.
  Bytes id(container.begin(), container.end());
  id.insert(id.end(), 2, 0);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, certificateClass = CKO_CERTIFICATE;
  const auto keys = module.find(session, {{CKA_CLASS, &privateClass, sizeof privateClass},
                                          {CKA_ID, id.data(), id.size()}});
  const auto certificates = module.find(session, {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                                  {CKA_ID, id.data(), id.size()}});
  EXPECT_EQ(keys.size(), 1u) << container;
  EXPECT_EQ(certificates.size(), 1u) << container;
  // Unless both searches found exactly one object, an invalid handle and a null certificate come
  // back.
  if (keys.size() != 1 || certificates.size() != 1) return {CK_INVALID_HANDLE, nullptr};
  const Bytes der = module.attribute(session, certificates[0], CKA_VALUE);
  const unsigned char* in = der.data();
  // d2i_X509 returns null when the DER does not parse, which leaves certificate empty.
  return {keys[0], X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())))};
}

}  // namespace vz::softkey::test
