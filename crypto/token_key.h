// The private key of a store entry, used where it lives: on the USB key,
// through C_Login as user, C_Decrypt and C_Sign with CKM_RSA_PKCS, in a
// session per key that stays open and logged in for the life of the library.
// The PIN window asks only when the key is not logged in.
#pragma once

#include <functional>
#include <optional>

#include "crypto/cert_store.h"
#include "crypto/core/rsa.h"
#include "crypto/secret_pin.h"

namespace vz::pellix {

// What the PIN window tells the user about the key it asks for.
struct PinRequest {
  std::string providerName;
  std::string tokenLabel;
  std::string tokenSerial;  // 16 bytes, padding kept
};
// Asks for the PIN; nothing when the user cancels.
using PinPrompt = std::function<std::optional<SecretPin>(const PinRequest&)>;

// Closes the kept sessions of keys that are no longer present.
void forgetKeptSessions(const std::vector<std::string>& presentSerials);

class TokenPrivateKey : public vz::crypto::PrivateKey {
 public:
  TokenPrivateKey(StoreEntry location, PinPrompt prompt);

  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) override;
  std::vector<std::uint8_t> signSha1(const vz::crypto::Sha1Digest& digest) override;

 private:
  using KeyOperation = std::function<Bytes(const pkcs11::Session&, CK_OBJECT_HANDLE key)>;
  Bytes withKey(const KeyOperation& operation);

  StoreEntry location_;
  PinPrompt prompt_;
};

}  // namespace vz::pellix
