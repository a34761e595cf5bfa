// The RSA arithmetic of the software key, on OpenSSL 3. Big integers travel
// as PKCS#11 stores them: unsigned, most significant byte first.
#pragma once

#include <optional>
#include <span>

#include "softkey/attributes.h"
#include "common/openssl_ptr.h"

namespace vz::softkey {

struct RsaComponents {
  Bytes modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};

// A new key pair; nothing when OpenSSL refuses (a bad exponent, for one).
std::optional<RsaComponents> generateRsa(unsigned bits, std::span<const std::uint8_t> publicExponent);

// The components of an RSA private key; nothing for another kind of key.
std::optional<RsaComponents> rsaComponents(EVP_PKEY* key);

// Null when the components do not make a usable key. The CRT values are used
// when all five are present.
EvpPkeyPtr rsaPrivateKey(const RsaComponents& components);
EvpPkeyPtr rsaPublicKey(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> publicExponent);

std::size_t modulusSize(EVP_PKEY* key);  // in bytes
std::size_t modulusBits(std::span<const std::uint8_t> modulus);

// The DigestInfo of a SHA-1 or SHA-256 digest: what a PKCS #1 v1.5
// signature block carries.
Bytes digestInfo(const EVP_MD* hash, std::span<const std::uint8_t> digest);

// PKCS #1 v1.5 block type 1 over data as given (CKM_RSA_PKCS: the caller
// passes a DigestInfo). Nothing on failure.
std::optional<Bytes> signPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> data);
// Whether signature is a PKCS #1 v1.5 signature of data as given.
bool verifyPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature);
// PKCS #1 v1.5 encryption (block type 2); nothing on failure.
std::optional<Bytes> encryptPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> plain);
// PKCS #1 v1.5 decryption; nothing when the block does not decrypt.
std::optional<Bytes> decryptPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> ciphertext);

}  // namespace vz::softkey
