#include "tokenstore/cryptoki.h"

#include <memory>

#include "common/config.h"
#include "common/pkcs11_module.h"

namespace olbrith {

CK_FUNCTION_LIST* cryptoki() {
  // Loaded once; a module that cannot be loaded is not retried within the process.
  static const std::unique_ptr<vz::Pkcs11Module> module = vz::Pkcs11Module::load(vz::config::pkcs11ModulePath(), nullptr);
  return module ? module->functions() : nullptr;
}

Initialization::Initialization() {
  CK_FUNCTION_LIST* p11 = cryptoki();
  ok_ = p11 != nullptr && p11->C_Initialize(nullptr) == CKR_OK;
}

Initialization::~Initialization() {
  if (ok_ && !keep_) cryptoki()->C_Finalize(nullptr);
}

std::optional<std::vector<CK_SLOT_ID>> presentSlots() {
  CK_FUNCTION_LIST* p11 = cryptoki();
  CK_ULONG count = 0;
  if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return std::nullopt;
  std::vector<CK_SLOT_ID> slots(count);
  if (count == 0) return slots;
  if (p11->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0) return std::nullopt;
  slots.resize(count);
  return slots;
}

ObjectSearch::ObjectSearch(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) : session_(session) {
  CK_BBOOL onToken = CK_TRUE;
  CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_TOKEN, &onToken, sizeof onToken},
  };
  initRv_ = cryptoki()->C_FindObjectsInit(session_, pattern, 2);
}

ObjectSearch::~ObjectSearch() { cryptoki()->C_FindObjectsFinal(session_); }

std::optional<CK_OBJECT_HANDLE> ObjectSearch::next() {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  if (cryptoki()->C_FindObjects(session_, &object, 1, &found) != CKR_OK || found == 0) return std::nullopt;
  return object;
}

std::optional<std::vector<std::vector<CK_BYTE>>> readAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                                const std::vector<CK_ATTRIBUTE_TYPE>& types) {
  std::vector<CK_ATTRIBUTE> query;
  for (CK_ATTRIBUTE_TYPE type : types) query.push_back({type, nullptr, 0});
  CK_FUNCTION_LIST* p11 = cryptoki();
  if (p11->C_GetAttributeValue(session, object, query.data(), query.size()) != CKR_OK) return std::nullopt;
  std::vector<std::vector<CK_BYTE>> values;
  values.reserve(query.size());
  for (auto& attribute : query) {
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
    values.emplace_back(attribute.ulValueLen + 1, 0);
    attribute.pValue = values.back().data();
  }
  if (p11->C_GetAttributeValue(session, object, query.data(), query.size()) != CKR_OK) return std::nullopt;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (query[i].ulValueLen >= values[i].size()) return std::nullopt;  // a module that overran its own answer
    values[i].resize(query[i].ulValueLen + 1);
  }
  return values;
}

}  // namespace olbrith
