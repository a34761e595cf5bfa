// The RSA operations of envelopes and sign results: PKCS #1 v1.5 encryption
// of a session key with a certificate's public key, verification of a
// signature over a SHA-1 digest, and the private-key side behind an interface
// (a key on the USB key, or a key file on the application server).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "crypto/core/certificate.h"
#include "crypto/core/openssl.h"

namespace vz::crypto {

inline constexpr std::size_t kSha1Size = 20;
using Sha1Digest = std::array<std::uint8_t, kSha1Size>;

// The DER DigestInfo prefix of a SHA-1 digest: what a raw RSA PKCS #1 v1.5
// signature (CKM_RSA_PKCS) is computed over, followed by the 20 digest bytes.
inline constexpr std::array<std::uint8_t, 15> kSha1DigestInfoPrefix = {
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// RSA PKCS #1 v1.5 encryption of data with the certificate's public key;
// the result is most significant byte first, as long as the modulus.
std::vector<std::uint8_t> rsaEncrypt(const Certificate& recipient, std::span<const std::uint8_t> data);

// Verifies an RSA PKCS #1 v1.5 signature (most significant byte first) over
// the SHA-1 digest with the certificate's public key; a signature that does
// not hold is a platform Failure with OpenSSL's text.
void verifySha1Signature(const Certificate& signer, const Sha1Digest& digest, std::span<const std::uint8_t> signature);

// A private RSA key that decrypts and signs where it lives.
class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // RSA PKCS #1 v1.5 decryption of a ciphertext given most significant byte first.
  virtual std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) = 0;
  // RSA PKCS #1 v1.5 signature over the SHA-1 DigestInfo of the digest,
  // most significant byte first.
  virtual std::vector<std::uint8_t> signSha1(const Sha1Digest& digest) = 0;
};

// A private key read from a PEM file (the application server's key).
class KeyFilePrivateKey : public PrivateKey {
 public:
  // Throws a platform Failure when the file cannot be read or holds no key.
  explicit KeyFilePrivateKey(const std::filesystem::path& pemFile);
  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) override;
  std::vector<std::uint8_t> signSha1(const Sha1Digest& digest) override;

 private:
  EvpPkeyPtr key_;
};

}  // namespace vz::crypto
