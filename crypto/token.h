// The USB keys as Pellix reaches them: the configured PKCS#11 module kept
// initialised, sessions, object searches and attributes. Every failing call
// becomes a Failure with the return value's meaning and name.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkcs11_client.h"
#include "crypto/core/failure.h"

namespace vz::pellix {

using Bytes = std::vector<std::uint8_t>;

// "<what>失败：<meaning> (<CKR name>, 0x…)".
crypto::Failure pkcs11Failure(std::string_view what, CK_RV rv);

// The configured module, initialised on first use and kept so for the life of
// the library (as PKCS#11 applications do: the kept sessions and the key's
// login live in it). It is Pellix's own managed view of the module, so the
// token store opening and finalising around it touches none of this.
class CryptokiCall {
 public:
  CryptokiCall();  // throws when the module cannot be loaded or initialised

  CK_FUNCTION_LIST* functions() const { return functions_; }

  std::vector<CK_SLOT_ID> presentSlots() const;
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;

  // A call answered CKR_CRYPTOKI_NOT_INITIALIZED: the next CryptokiCall initialises again.
  static void moduleLost();

 private:
  CK_FUNCTION_LIST* functions_;
};

// The 16 bytes of the token's serial number field, padding kept.
std::string tokenSerial(const CK_TOKEN_INFO& info);
// "<manufacturer> <model>", blank padding removed: the key's provider name.
std::string providerName(const CK_TOKEN_INFO& info);

class Session {
 public:
  Session(const CryptokiCall& cryptoki, CK_SLOT_ID slot);

  CK_SESSION_HANDLE handle() const { return session_.handle(); }
  CK_FUNCTION_LIST* functions() const { return session_.module(); }

  // The objects matching the template, in the module's order.
  std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> pattern) const;
  // One attribute's value; nothing when the object has none or hides it.
  std::optional<Bytes> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  bool flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  bool userLoggedIn() const;

 private:
  pkcs11::Session session_;
};

// A template entry for a CK_ULONG or CK_BBOOL value that outlives the call.
CK_ATTRIBUTE classIs(const CK_OBJECT_CLASS& objectClass);
CK_ATTRIBUTE idIs(const Bytes& id);

}  // namespace vz::pellix
