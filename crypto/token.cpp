#include "crypto/token.h"

#include "common/config.h"
#include "common/usb_keys.h"

namespace vz::pellix {
namespace {

CK_FUNCTION_LIST* loadModule() {
  std::string error;
  CK_FUNCTION_LIST* module = pkcs11::sharedModule(config::pkcs11ModulePath(), &error);
  if (module == nullptr) throw crypto::Failure::platform(error);
  return module;
}

void check(CK_RV rv, std::string_view what) {
  if (rv != CKR_OK) throw pkcs11Failure(what, rv);
}

}  // namespace

crypto::Failure pkcs11Failure(std::string_view what, CK_RV rv) {
  return crypto::Failure::platform(std::string(what) + "失败：" + ckrText(rv));
}

CryptokiCall::CryptokiCall() : functions_(loadModule()), initialization_(functions_) {
  if (!initialization_.usable()) throw pkcs11Failure("初始化 USBKEY 模块", initialization_.rv());
}

std::vector<CK_SLOT_ID> CryptokiCall::presentSlots() const {
  std::vector<CK_SLOT_ID> slots;
  check(pkcs11::usbKeySlots(functions_, slots), "列举 USBKEY");
  return slots;
}

CK_TOKEN_INFO CryptokiCall::tokenInfo(CK_SLOT_ID slot) const {
  CK_TOKEN_INFO info{};
  check(functions_->C_GetTokenInfo(slot, &info), "读取 USBKEY 信息");
  return info;
}

std::string tokenSerial(const CK_TOKEN_INFO& info) {
  return std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
}

std::string providerName(const CK_TOKEN_INFO& info) {
  const std::string manufacturer = trimPadded(info.manufacturerID, sizeof info.manufacturerID);
  const std::string model = trimPadded(info.model, sizeof info.model);
  if (manufacturer.empty() || model.empty()) return manufacturer + model;
  return manufacturer + " " + model;
}

Session::Session(const CryptokiCall& cryptoki, CK_SLOT_ID slot) {
  check(session_.open(cryptoki.functions(), slot, 0), "打开 USBKEY 会话");
}

std::vector<CK_OBJECT_HANDLE> Session::find(std::vector<CK_ATTRIBUTE> pattern) const {
  std::vector<CK_OBJECT_HANDLE> found;
  check(session_.find(pattern, found), "查找 USBKEY 对象");
  return found;
}

std::optional<Bytes> Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  std::optional<Bytes> value;
  check(session_.optionalAttribute(object, type, value), "读取 USBKEY 对象属性");
  return value;
}

bool Session::flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  const auto value = attribute(object, type);
  return value && value->size() == sizeof(CK_BBOOL) && (*value)[0] == CK_TRUE;
}

bool Session::userLoggedIn() const {
  CK_SESSION_INFO info{};
  check(functions()->C_GetSessionInfo(handle(), &info), "读取 USBKEY 会话状态");
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

CK_ATTRIBUTE classIs(const CK_OBJECT_CLASS& objectClass) {
  return {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&objectClass), sizeof objectClass};
}

CK_ATTRIBUTE idIs(const Bytes& id) {
  return {CKA_ID, const_cast<std::uint8_t*>(id.data()), id.size()};
}

}  // namespace vz::pellix
