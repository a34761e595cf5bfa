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

// Initialised once and finalised when the library goes: C_Finalize of this
// managed view closes Pellix's own sessions and nobody else's. A failed
// C_Initialize is tried again by the next call. The module is loaded before
// this object is made, so that it is unloaded after this object finalised it.
class KeptModule {
 public:
  // Initialised here already, before this object is complete: what the
  // module makes on its first C_Initialize is then destroyed after this
  // object at the process's end, and is still there for its C_Finalize.
  KeptModule() : functions_(loadModule()) { (void)initialise(); }
  KeptModule(const KeptModule&) = delete;
  KeptModule& operator=(const KeptModule&) = delete;

  CK_FUNCTION_LIST* initialised() {
    if (initialisedHere_ || adopted_) return functions_;
    const CK_RV rv = initialise();
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) throw pkcs11Failure("初始化 USBKEY 模块", rv);
    return functions_;
  }
  // The module was finalised behind this library's back (a module without
  // managed views, shared with another user): initialise again next time.
  void lost() { initialisedHere_ = adopted_ = false; }
  ~KeptModule() {
    if (initialisedHere_) functions_->C_Finalize(nullptr);
  }

 private:
  CK_RV initialise() {
    const CK_RV rv = functions_->C_Initialize(nullptr);
    // Already initialised: a module without managed views, initialised by
    // another user of the process; theirs to finalise.
    adopted_ = rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initialisedHere_ = rv == CKR_OK;
    return rv;
  }

  CK_FUNCTION_LIST* functions_;
  bool initialisedHere_ = false;
  bool adopted_ = false;
};

KeptModule& keptModule() {
  static KeptModule module;
  return module;
}

void check(CK_RV rv, std::string_view what) {
  if (rv != CKR_OK) throw pkcs11Failure(what, rv);
}

}  // namespace

crypto::Failure pkcs11Failure(std::string_view what, CK_RV rv) {
  return crypto::Failure::platform(std::string(what) + "失败：" + ckrText(rv));
}

CryptokiCall::CryptokiCall() : functions_(keptModule().initialised()) {}

void CryptokiCall::moduleLost() { keptModule().lost(); }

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
