#include "crypto/token_key.h"

#include <algorithm>
#include <map>

#include "common/pkcs11_module.h"
#include "crypto/module_state.h"

namespace vz::pellix {
namespace {

const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;

// A kept session that no longer serves: the key was pulled, the session
// closed, the login lost. The operation starts over once, with a new session
// and, if the key asks for it, the PIN.
struct StaleSession {
  std::string what;
  CK_RV rv;
};

bool meansStale(CK_RV rv) {
  switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return true;
    default:
      return false;
  }
}

void check(CK_RV rv, std::string_view what) {
  if (rv == CKR_OK) return;
  if (meansStale(rv)) throw StaleSession{std::string(what), rv};
  throw pkcs11Failure(what, rv);
}

// One session per USB key (by serial), kept for the life of the library so
// that the key keeps the login it was given: the PIN is asked once per key
// per process and never held here. The token's own login state is the
// truth; a key that was pulled, or whose session or login went, is opened
// and logged in again.
class KeptSessions {
 public:
  // The kept session on the key in that slot, opened if there is none.
  const pkcs11::Session& on(CK_FUNCTION_LIST* module, const std::string& serial, CK_SLOT_ID slot) {
    Kept& kept = sessions_[serial];
    if (!kept.session.isOpen() || kept.slot != slot) {
      kept.session.close();
      check(kept.session.open(module, slot, 0), "打开 USBKEY 会话");
      kept.slot = slot;
    }
    return kept.session;
  }
  void drop(const std::string& serial) { sessions_.erase(serial); }
  // Closes the sessions of keys that are no longer present.
  void keepOnly(const std::vector<std::string>& presentSerials) {
    std::erase_if(sessions_, [&](const auto& entry) {
      return std::find(presentSerials.begin(), presentSerials.end(), entry.first) == presentSerials.end();
    });
  }

 private:
  struct Kept {
    CK_SLOT_ID slot = 0;
    pkcs11::Session session;
  };
  std::map<std::string, Kept> sessions_;
};

KeptSessions& keptSessions() {
  const CryptokiCall module;  // the kept module outlives the kept sessions
  static KeptSessions sessions;
  return sessions;
}

bool userLoggedIn(const pkcs11::Session& session) {
  CK_SESSION_INFO info{};
  check(session.module()->C_GetSessionInfo(session.handle(), &info), "读取 USBKEY 会话状态");
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// Logs the key in as user, asking for the PIN, unless it already is (by an
// earlier call, or by another library of the process).
void logIn(const pkcs11::Session& session, const PinRequest& request, const PinPrompt& prompt) {
  if (userLoggedIn(session)) return;
  const std::optional<SecretPin> pin = prompt(request);
  if (!pin) fail(vz::crypto::Code::Cancelled);
  auto* bytes = const_cast<CK_UTF8CHAR*>(pin->bytes().data());
  const CK_RV rv = session.module()->C_Login(session.handle(), CKU_USER, bytes, pin->bytes().size());
  if (rv == CKR_USER_ALREADY_LOGGED_IN) return;
  check(rv, "验证 USBKEY 的 PIN 码");
}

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
  keptSessions().keepOnly(present);
  if (!found) throw pkcs11Failure("打开私钥", CKR_TOKEN_NOT_PRESENT);
  return *found;
}

// Runs a one-shot PKCS#11 operation (C_Decrypt, C_Sign) with the usual size query.
template <typename Call>
Bytes twoPass(std::string_view what, Call call) {
  CK_ULONG length = 0;
  check(call(nullptr, &length), what);
  Bytes out(length);
  check(call(out.data(), &length), what);
  out.resize(std::min<std::size_t>(length, out.size()));
  return out;
}

}  // namespace

void forgetKeptSessions(const std::vector<std::string>& presentSerials) { keptSessions().keepOnly(presentSerials); }

TokenPrivateKey::TokenPrivateKey(StoreEntry location, PinPrompt prompt)
    : location_(std::move(location)), prompt_(std::move(prompt)) {}

Bytes TokenPrivateKey::withKey(const KeyOperation& operation) {
  for (int attempt = 1;; ++attempt) {
    try {
      const CryptokiCall cryptoki;
      CK_TOKEN_INFO info{};
      const CK_SLOT_ID slot = slotOf(cryptoki, location_.tokenSerial, &info);
      const pkcs11::Session& session = keptSessions().on(cryptoki.functions(), location_.tokenSerial, slot);
      const PinRequest request{location_.providerName, vz::trimPadded(info.label, sizeof info.label),
                               location_.tokenSerial};
      logIn(session, request, prompt_);
      std::vector<CK_OBJECT_HANDLE> keys;
      const CK_ATTRIBUTE pattern[] = {classIs(kPrivateKeyClass), idIs(location_.keyId)};
      check(session.find(pattern, keys), "查找 USBKEY 对象");
      if (keys.empty()) {
        throw vz::crypto::Failure::platform("打开私钥失败：USBKEY 上没有与证书对应的私钥（" + location_.containerName + "）");
      }
      return operation(session, keys.front());
    } catch (const StaleSession& stale) {
      keptSessions().drop(location_.tokenSerial);
      if (stale.rv == CKR_CRYPTOKI_NOT_INITIALIZED) CryptokiCall::moduleLost();
      if (attempt == 2) throw pkcs11Failure(stale.what, stale.rv);
    }
  }
}

std::vector<std::uint8_t> TokenPrivateKey::decrypt(std::span<const std::uint8_t> ciphertext) {
  return withKey([&](const pkcs11::Session& session, CK_OBJECT_HANDLE key) {
    CK_FUNCTION_LIST* p11 = session.module();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    check(p11->C_DecryptInit(session.handle(), &mechanism, key), "用 USBKEY 私钥解密会话密钥");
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
  return withKey([&](const pkcs11::Session& session, CK_OBJECT_HANDLE key) {
    CK_FUNCTION_LIST* p11 = session.module();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    check(p11->C_SignInit(session.handle(), &mechanism, key), "用 USBKEY 私钥签名");
    return twoPass("用 USBKEY 私钥签名", [&](CK_BYTE* out, CK_ULONG* length) {
      return p11->C_Sign(session.handle(), digestInfo.data(), digestInfo.size(), out, length);
    });
  });
}

}  // namespace vz::pellix
