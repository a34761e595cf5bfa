#include "tests/tokenstore/olbrith_fixture.h"

#include "common/config.h"

namespace olbrith_test {

DirectCryptoki::DirectCryptoki() {
  std::string error;
  module_ = vz::Pkcs11Module::load(vz::config::pkcs11ModulePath(), &error);
  if (!module_) throw std::runtime_error(error);
  const CK_RV rv = module_->functions()->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) throw std::runtime_error(vz::ckrText(rv));
  finalize_ = rv == CKR_OK;
}

DirectCryptoki::~DirectCryptoki() {
  if (finalize_) module_->functions()->C_Finalize(nullptr);
}

CK_SESSION_HANDLE DirectCryptoki::openSession(const std::string& serial) {
  CK_ULONG count = 0;
  module_->functions()->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  module_->functions()->C_GetSlotList(CK_TRUE, slots.data(), &count);
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (module_->functions()->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    if (vz::trimPadded(info.serialNumber, 16) != serial) continue;
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = module_->functions()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                         nullptr, &session);
    if (rv != CKR_OK) throw std::runtime_error("C_OpenSession: " + vz::ckrText(rv));
    return session;
  }
  throw std::runtime_error("no key " + serial);
}

void DirectCryptoki::createData(CK_SESSION_HANDLE session, const std::string& label, const std::string& application,
                                const std::string& value) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string app = application + '\0';
  CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_APPLICATION, app.data(), app.size()},
  };
  CK_OBJECT_HANDLE object = 0;
  const CK_RV rv = module_->functions()->C_CreateObject(session, pattern, 5, &object);
  if (rv != CKR_OK) throw std::runtime_error("C_CreateObject: " + vz::ckrText(rv));
}

}  // namespace olbrith_test
