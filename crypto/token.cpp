#include "crypto/token.h"

#include <map>
#include <memory>

#include "common/config.h"
#include "common/pkcs11_module.h"

namespace pellix {
namespace {

// Loaded once per path and kept for the life of the process: unloading a
// module that another library of the process uses would pull it from under it.
CK_FUNCTION_LIST* loadModule() {
  static std::map<std::string, std::unique_ptr<vz::Pkcs11Module>> loaded;
  const std::string path = vz::config::pkcs11ModulePath();
  auto& module = loaded[path];
  if (!module) {
    std::string error;
    module = vz::Pkcs11Module::load(path, &error);
    if (!module) throw vz::crypto::Failure::platform(error);
  }
  return module->functions();
}

}  // namespace

vz::crypto::Failure pkcs11Failure(std::string_view what, CK_RV rv) {
  return vz::crypto::Failure::platform(std::string(what) + "失败：" + vz::ckrText(rv));
}

CryptokiCall::CryptokiCall() : functions_(loadModule()) {
  const CK_RV rv = functions_->C_Initialize(nullptr);
  if (rv == CKR_OK) {
    finalize_ = true;
  } else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    throw pkcs11Failure("初始化 USBKEY 模块", rv);
  }
}

CryptokiCall::~CryptokiCall() {
  if (finalize_) functions_->C_Finalize(nullptr);
}

std::vector<CK_SLOT_ID> CryptokiCall::presentSlots() const {
  for (;;) {
    CK_ULONG count = 0;
    CK_RV rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) throw pkcs11Failure("列举 USBKEY", rv);
    std::vector<CK_SLOT_ID> slots(count);
    if (count == 0) return slots;
    rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a key was plugged in between
    if (rv != CKR_OK) throw pkcs11Failure("列举 USBKEY", rv);
    slots.resize(count);
    return slots;
  }
}

CK_TOKEN_INFO CryptokiCall::tokenInfo(CK_SLOT_ID slot) const {
  CK_TOKEN_INFO info{};
  const CK_RV rv = functions_->C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) throw pkcs11Failure("读取 USBKEY 信息", rv);
  return info;
}

std::string tokenSerial(const CK_TOKEN_INFO& info) {
  return std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
}

std::string providerName(const CK_TOKEN_INFO& info) {
  const std::string manufacturer = vz::trimPadded(info.manufacturerID, sizeof info.manufacturerID);
  const std::string model = vz::trimPadded(info.model, sizeof info.model);
  if (manufacturer.empty() || model.empty()) return manufacturer + model;
  return manufacturer + " " + model;
}

Session::Session(const CryptokiCall& cryptoki, CK_SLOT_ID slot) : functions_(cryptoki.functions()), slot_(slot) {
  const CK_RV rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
  if (rv != CKR_OK) throw pkcs11Failure("打开 USBKEY 会话", rv);
}

Session::~Session() { functions_->C_CloseSession(handle_); }

std::vector<CK_OBJECT_HANDLE> Session::find(std::vector<CK_ATTRIBUTE> pattern) const {
  CK_RV rv = functions_->C_FindObjectsInit(handle_, pattern.data(), pattern.size());
  if (rv != CKR_OK) throw pkcs11Failure("查找 USBKEY 对象", rv);
  std::vector<CK_OBJECT_HANDLE> found;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG count = 0;
    rv = functions_->C_FindObjects(handle_, batch, 32, &count);
    if (rv != CKR_OK || count == 0) break;
    found.insert(found.end(), batch, batch + count);
  }
  functions_->C_FindObjectsFinal(handle_);
  if (rv != CKR_OK) throw pkcs11Failure("查找 USBKEY 对象", rv);
  return found;
}

std::optional<Bytes> Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  CK_ATTRIBUTE query{type, nullptr, 0};
  CK_RV rv = functions_->C_GetAttributeValue(handle_, object, &query, 1);
  if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) return std::nullopt;
  if (rv != CKR_OK) throw pkcs11Failure("读取 USBKEY 对象属性", rv);
  if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
  Bytes value(query.ulValueLen);
  query.pValue = value.data();
  rv = functions_->C_GetAttributeValue(handle_, object, &query, 1);
  if (rv != CKR_OK) throw pkcs11Failure("读取 USBKEY 对象属性", rv);
  if (query.ulValueLen > value.size()) throw pkcs11Failure("读取 USBKEY 对象属性", CKR_GENERAL_ERROR);
  value.resize(query.ulValueLen);
  return value;
}

bool Session::flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  const auto value = attribute(object, type);
  return value && value->size() == sizeof(CK_BBOOL) && (*value)[0] == CK_TRUE;
}

bool Session::userLoggedIn() const {
  CK_SESSION_INFO info{};
  const CK_RV rv = functions_->C_GetSessionInfo(handle_, &info);
  if (rv != CKR_OK) throw pkcs11Failure("读取 USBKEY 会话状态", rv);
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

CK_ATTRIBUTE classIs(const CK_OBJECT_CLASS& objectClass) {
  return {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&objectClass), sizeof objectClass};
}

CK_ATTRIBUTE idIs(const Bytes& id) {
  return {CKA_ID, const_cast<std::uint8_t*>(id.data()), id.size()};
}

}  // namespace pellix
