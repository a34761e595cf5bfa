// The private key of a store entry, used where it lives: on the USB key,
// through C_Login as user, C_Decrypt and C_Sign with CKM_RSA_PKCS. The PIN
// comes from the process's PIN cache or from the PIN window.
#pragma once

#include <functional>
#include <optional>

#include "crypto/cert_store.h"
#include "crypto/core/rsa.h"
#include "crypto/pin_cache.h"

namespace vz::pellix {

// What the PIN window tells the user about the key it asks for.
struct PinRequest {
  std::string providerName;
  std::string tokenLabel;
  std::string tokenSerial;  // 16 bytes, padding kept
};
// Asks for the PIN; nothing when the user cancels.
using PinPrompt = std::function<std::optional<SecretPin>(const PinRequest&)>;

class TokenPrivateKey : public vz::crypto::PrivateKey {
 public:
  TokenPrivateKey(StoreEntry location, PinPrompt prompt);

  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) override;
  std::vector<std::uint8_t> signSha1(const vz::crypto::Sha1Digest& digest) override;

 private:
  using KeyOperation = std::function<Bytes(const Session&, CK_OBJECT_HANDLE key)>;
  Bytes withKey(const KeyOperation& operation);

  StoreEntry location_;
  PinPrompt prompt_;
};

}  // namespace vz::pellix
