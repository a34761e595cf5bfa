#include "crypto/token_key.h"

#include <algorithm>

#include "common/pkcs11_module.h"
#include "crypto/module_state.h"

namespace vz::pellix {
namespace {

const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;

// Logged in as user for the lifetime of the object, unless the key already
// was (another library of the process holds it open and logged in); then it
// is left as it was.
class UserLogin {
 public:
  UserLogin(const Session& session, const PinRequest& request, const PinPrompt& prompt) : session_(session) {
    if (session.userLoggedIn()) return;
    std::optional<SecretPin> pin = pinCache().find(request.tokenSerial);
    if (!pin) pin = prompt(request);
    if (!pin) fail(vz::crypto::Code::Cancelled);
    auto* bytes = const_cast<CK_UTF8CHAR*>(pin->bytes().data());
    const CK_RV rv = session.functions()->C_Login(session.handle(), CKU_USER, bytes, pin->bytes().size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) return;
    if (rv != CKR_OK) {
      pinCache().forget(request.tokenSerial);
      throw pkcs11Failure("验证 USBKEY 的 PIN 码", rv);
    }
    pinCache().remember(request.tokenSerial, *pin);
    loggedIn_ = true;
  }
  ~UserLogin() {
    if (loggedIn_) session_.functions()->C_Logout(session_.handle());
  }
  UserLogin(const UserLogin&) = delete;
  UserLogin& operator=(const UserLogin&) = delete;

 private:
  const Session& session_;
  bool loggedIn_ = false;
};

CK_SLOT_ID slotOf(const CryptokiCall& cryptoki, const std::string& serial, CK_TOKEN_INFO* info) {
  std::vector<std::string> present;
  std::optional<CK_SLOT_ID> found;
  for (CK_SLOT_ID slot : cryptoki.presentSlots()) {
    const CK_TOKEN_INFO token = cryptoki.tokenInfo(slot);
    present.push_back(tokenSerial(token));
    if (!found && present.back() == serial) {
      found = slot;
      *info = token;
    }
  }
  pinCache().keepOnly(present);
  if (!found) throw pkcs11Failure("打开私钥", CKR_TOKEN_NOT_PRESENT);
  return *found;
}

// Runs a one-shot PKCS#11 operation (C_Decrypt, C_Sign) with the usual size query.
template <typename Call>
Bytes twoPass(std::string_view what, Call call) {
  CK_ULONG length = 0;
  CK_RV rv = call(nullptr, &length);
  if (rv != CKR_OK) throw pkcs11Failure(what, rv);
  Bytes out(length);
  rv = call(out.data(), &length);
  if (rv != CKR_OK) throw pkcs11Failure(what, rv);
  out.resize(std::min<std::size_t>(length, out.size()));
  return out;
}

}  // namespace

TokenPrivateKey::TokenPrivateKey(StoreEntry location, PinPrompt prompt)
    : location_(std::move(location)), prompt_(std::move(prompt)) {}

Bytes TokenPrivateKey::withKey(const KeyOperation& operation) {
  const CryptokiCall cryptoki;
  CK_TOKEN_INFO info{};
  const CK_SLOT_ID slot = slotOf(cryptoki, location_.tokenSerial, &info);
  const Session session(cryptoki, slot);
  const PinRequest request{location_.providerName, vz::trimPadded(info.label, sizeof info.label), location_.tokenSerial};
  const UserLogin login(session, request, prompt_);
  const auto keys = session.find({classIs(kPrivateKeyClass), idIs(location_.keyId)});
  if (keys.empty()) throw vz::crypto::Failure::platform("打开私钥失败：USBKEY 上没有与证书对应的私钥（" + location_.containerName + "）");
  return operation(session, keys.front());
}

std::vector<std::uint8_t> TokenPrivateKey::decrypt(std::span<const std::uint8_t> ciphertext) {
  return withKey([&](const Session& session, CK_OBJECT_HANDLE key) {
    CK_FUNCTION_LIST* p11 = session.functions();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const CK_RV rv = p11->C_DecryptInit(session.handle(), &mechanism, key);
    if (rv != CKR_OK) throw pkcs11Failure("用 USBKEY 私钥解密会话密钥", rv);
    auto* in = const_cast<CK_BYTE*>(ciphertext.data());
    return twoPass("用 USBKEY 私钥解密会话密钥", [&](CK_BYTE* out, CK_ULONG* length) {
      return p11->C_Decrypt(session.handle(), in, ciphertext.size(), out, length);
    });
  });
}

std::vector<std::uint8_t> TokenPrivateKey::signSha1(const vz::crypto::Sha1Digest& digest) {
  const auto& prefix = vz::crypto::kSha1DigestInfoPrefix;
  Bytes digestInfo(prefix.size() + digest.size());
  std::copy(digest.begin(), digest.end(), std::copy(prefix.begin(), prefix.end(), digestInfo.begin()));
  return withKey([&](const Session& session, CK_OBJECT_HANDLE key) {
    CK_FUNCTION_LIST* p11 = session.functions();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const CK_RV rv = p11->C_SignInit(session.handle(), &mechanism, key);
    if (rv != CKR_OK) throw pkcs11Failure("用 USBKEY 私钥签名", rv);
    return twoPass("用 USBKEY 私钥签名", [&](CK_BYTE* out, CK_ULONG* length) {
      return p11->C_Sign(session.handle(), digestInfo.data(), digestInfo.size(), out, length);
    });
  });
}

}  // namespace vz::pellix
