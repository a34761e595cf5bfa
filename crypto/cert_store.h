// The user's certificate store: every X.509 certificate on the present USB
// keys of the configured module, with the location of its private key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/token.h"

namespace vz::pellix {

inline constexpr std::uint32_t kProviderTypeRsaFull = 1;
inline constexpr std::uint32_t kKeySpecExchange = 1;   // the key decrypts or unwraps
inline constexpr std::uint32_t kKeySpecSignature = 2;  // the key only signs

struct StoreEntry {
  Bytes certificate;                      // DER
  std::string providerName;               // from the token's manufacturer and model
  std::string containerName;              // from the key pair's identifier
  std::uint32_t providerType = kProviderTypeRsaFull;
  std::uint32_t keySpec = kKeySpecSignature;
  // Where the private key lives.
  std::string tokenSerial;  // 16 bytes, padding kept
  Bytes keyId;              // CKA_ID shared by certificate and key pair
};

// The certificates in token order (slot by slot, each token's search order).
// A certificate without a key pair identifier is left out.
std::vector<StoreEntry> readUserStore(const CryptokiCall& cryptoki);

// The container name a key pair identifier stands for: the identifier's text
// without its trailing zero bytes, or its bytes as hex when they are not text.
std::string containerNameOf(const Bytes& keyId);

}  // namespace vz::pellix
