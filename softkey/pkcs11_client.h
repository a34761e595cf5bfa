// The shared PKCS#11 client as the enrolment and the softkey tool use it: it
// works with any module (the software key, SoftHSM2, a vendor's). Every
// failure throws Pkcs11Failure naming the function and the module's answer.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pkcs11_client.h"
#include "softkey/attributes.h"

namespace vz::softkey {

class Pkcs11Failure : public std::runtime_error {
 public:
  Pkcs11Failure(const std::string& function, CK_RV rv);
  CK_RV rv() const { return rv_; }

 private:
  CK_RV rv_;
};

void check(CK_RV rv, const char* function);

// A loaded and initialised module, unloaded with the object. Finalised on
// destruction, unless another user in the process had initialised it already
// (then it is left as found).
class Cryptoki {
 public:
  explicit Cryptoki(const std::string& modulePath);

  CK_FUNCTION_LIST* operator->() const { return module_->functions(); }
  CK_FUNCTION_LIST* functions() const { return module_->functions(); }

  std::vector<CK_SLOT_ID> slotsWithToken() const;
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;
  // The slot whose token has this serial (blank padding ignored).
  std::optional<CK_SLOT_ID> findToken(const std::string& serial) const;

 private:
  std::unique_ptr<Pkcs11Module> module_;
  pkcs11::Initialization initialization_;
};

// A template entry owning its value.
struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
Attribute flagAttribute(CK_ATTRIBUTE_TYPE type, bool value);
Attribute numberAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Attribute bytesAttribute(CK_ATTRIBUTE_TYPE type, const Bytes& value);
Attribute textAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text);

// An open session; logged out and closed on destruction.
class TokenSession {
 public:
  TokenSession(const Cryptoki& cryptoki, CK_SLOT_ID slot, bool readWrite);
  ~TokenSession();
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  CK_SESSION_HANDLE handle() const { return session_.handle(); }
  const Cryptoki& cryptoki() const { return cryptoki_; }
  void login(const std::string& pin);

  std::vector<CK_OBJECT_HANDLE> find(const std::vector<Attribute>& pattern) const;
  // The value; nothing when the object lacks it or keeps it hidden.
  std::optional<Bytes> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  CK_OBJECT_HANDLE create(const std::vector<Attribute>& attributes) const;
  // A key pair generated on the token: public, private.
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generateKeyPair(CK_MECHANISM_TYPE mechanism,
                                                                const std::vector<Attribute>& publicTemplate,
                                                                const std::vector<Attribute>& privateTemplate) const;

 private:
  const Cryptoki& cryptoki_;
  pkcs11::Session session_;
  bool loggedIn_ = false;
};

}  // namespace vz::softkey
