/*
 * Gives tests a PKCS#11 session on a chosen key through the same configured module Olbrith uses,
 * so they can create and count data objects that Olbrith's exports cannot reach. The constructor
 * loads the module, initialises it, finds the slot whose token serial matches and opens a
 * read/write session; createData and dataObjects then work through that session. Each PKCS#11
 * failure becomes std::runtime_error through check.
 */
#include "tests/tokenstore/olbrith_fixture.h"

#include "common/config.h"

namespace vz::olbrith_test {
namespace {

void check(CK_RV rv, const char* function) {
  // ckrText turns the return value into readable text for the message.
  if (rv != CKR_OK) throw std::runtime_error(std::string(function) + ": " + ckrText(rv));
}

CK_FUNCTION_LIST* configuredModule() {
  std::string error;
  CK_FUNCTION_LIST* module = pkcs11::sharedModule(config::pkcs11ModulePath(), &error);
  if (module == nullptr) throw std::runtime_error(error);
  return module;
}

}  // namespace

DirectSession::DirectSession(const std::string& serial) : module_(configuredModule()), initialization_(module_) {
  // A usable initialisation counts as success, which covers a module already initialised;
  // otherwise the initialisation's own return value is reported.
  check(initialization_.usable() ? CKR_OK : initialization_.rv(), "C_Initialize");
  std::vector<CK_SLOT_ID> slots;
  check(pkcs11::slotsWithToken(module_, slots), "C_GetSlotList");
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A slot whose token info cannot be read is skipped rather than failing the search.
    if (module_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    // The token's serial field is padded with blanks, so it is trimmed before being compared with
    // the plain serial.
    if (trimPadded(info.serialNumber, sizeof info.serialNumber) != serial) continue;
    check(session_.open(module_, slot, CKF_RW_SESSION), "C_OpenSession");
    return;
  }
  throw std::runtime_error("no key " + serial);
}

void DirectSession::createData(const std::string& label, const std::string& application, const std::string& value) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // The application value is stored with its terminating zero included in the length.
  std::string app = application + '\0';
  CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_APPLICATION, app.data(), app.size()},
  };
  CK_OBJECT_HANDLE object = 0;
  // The count 5 must match the number of entries in pattern.
  check(module_->C_CreateObject(session_.handle(), pattern, 5, &object), "C_CreateObject");
}

std::vector<CK_OBJECT_HANDLE> DirectSession::dataObjects() {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  const CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
  std::vector<CK_OBJECT_HANDLE> found;
  // The template names only the class, so data objects of every application and label are
  // returned.
  check(session_.find(pattern, found), "C_FindObjects");
  return found;
}

}  // namespace vz::olbrith_test
