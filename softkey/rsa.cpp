/*
 * Performs RSA key generation, key import from raw big-endian numbers, and PKCS#1 v1.5 signing,
 * verification, encryption and decryption through OpenSSL's EVP interface. Key numbers arrive as
 * byte strings and become BIGNUMs, which an OSSL_PARAM builder feeds to EVP_PKEY_fromdata. On the
 * way out they are read back with EVP_PKEY_get_bn_param. Failure paths clear OpenSSL's error queue
 * before returning an empty result. Imported moduli outside 512 to 16384 bits are refused before
 * OpenSSL sees them.
 */
#include "softkey/rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <array>

namespace vz::softkey {
namespace {

// Beyond this a damaged key file could make one operation run for minutes.
constexpr std::size_t kMinModulusBits = 512;
constexpr std::size_t kMaxModulusBits = 16384;

// OpenSSL failures are answered with a PKCS#11 code; what OpenSSL queued
// must not stay behind for the host, which may use OpenSSL itself.
template <typename T>
std::optional<T> failed() {
  ERR_clear_error();
  return std::nullopt;
}

EvpPkeyPtr noKey() {
  ERR_clear_error();
  return nullptr;
}

BignumPtr bignum(std::span<const std::uint8_t> bytes) {
  // BN_bin2bn reads the bytes as an unsigned big-endian number and gives null on failure, which
  // callers test.
  return BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

std::optional<Bytes> bytesOf(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return failed<Bytes>();
  BignumPtr number(raw);
  // BN_num_bytes gives the minimal length, so leading zero bytes are not kept: a value of 256
  // comes back as the two bytes 0x01 0x00.
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), bytes.data());
  return bytes;
}

bool plausibleModulus(std::span<const std::uint8_t> modulus) {
  const std::size_t bits = modulusBits(modulus);
  return bits >= kMinModulusBits && bits <= kMaxModulusBits;
}

// The value pointer borrows the caller's bytes, which must outlive keyFromNumbers.
struct NamedNumber {
  const char* name;
  const Bytes* value;
};

EvpPkeyPtr keyFromNumbers(std::span<const NamedNumber> numbers, int selection) {
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder) return noKey();
  // owned keeps each BIGNUM alive until the parameter array has been built from the builder.
  std::vector<BignumPtr> owned;
  for (const auto& number : numbers) {
    owned.push_back(bignum(*number.value));
    if (!owned.back() || OSSL_PARAM_BLD_push_BN(builder.get(), number.name, owned.back().get()) != 1) return noKey();
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return noKey();
  }
  return EvpPkeyPtr(raw);
}

EvpPkeyCtxPtr operationContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Every context is set to PKCS#1 v1.5 padding; a failed allocation, init or padding step gives
  // null.
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return nullptr;
  return ctx;
}

}  // namespace

// Skips leading zero bytes, then counts 8 bits per remaining byte after the first plus that byte's
// significant bits. Bytes 0x00 0x01 0x00 give 8 + 1 = 9; empty or all-zero input gives 0.
std::size_t modulusBits(std::span<const std::uint8_t> modulus) {
  std::size_t i = 0;
  while (i < modulus.size() && modulus[i] == 0) ++i;
  if (i == modulus.size()) return 0;
  std::size_t bits = (modulus.size() - i - 1) * 8;
  for (unsigned top = modulus[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

std::optional<RsaComponents> generateRsa(unsigned bits, std::span<const std::uint8_t> publicExponent) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent = bignum(publicExponent);
  EVP_PKEY* raw = nullptr;
  if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return failed<RsaComponents>();
  }
  // The temporary owner frees the generated key once rsaComponents has copied its numbers out.
  return rsaComponents(EvpPkeyPtr(raw).get());
}

std::optional<RsaComponents> rsaComponents(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  RsaComponents c;
  const std::array<std::pair<const char*, Bytes*>, 8> parts = {{
      {OSSL_PKEY_PARAM_RSA_N, &c.modulus},
      {OSSL_PKEY_PARAM_RSA_E, &c.publicExponent},
      {OSSL_PKEY_PARAM_RSA_D, &c.privateExponent},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, &c.prime1},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &c.prime2},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, &c.exponent1},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &c.exponent2},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &c.coefficient},
  }};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto value = bytesOf(key, parts[i].first);
    if (value) {
      *parts[i].second = std::move(*value);
    } else if (i < 3) {
      return std::nullopt;  // n, e and d are the key; the CRT values only speed it up
    }
  }
  return c;
}

EvpPkeyPtr rsaPrivateKey(const RsaComponents& c) {
  if (!plausibleModulus(c.modulus) || c.publicExponent.empty() || c.privateExponent.empty()) return nullptr;
  std::vector<NamedNumber> numbers = {
      {OSSL_PKEY_PARAM_RSA_N, &c.modulus},
      {OSSL_PKEY_PARAM_RSA_E, &c.publicExponent},
      {OSSL_PKEY_PARAM_RSA_D, &c.privateExponent},
  };
  // The CRT values are used only when all five are present; a partial set is dropped and the key
  // works from n, e and d.
  const bool crt = !c.prime1.empty() && !c.prime2.empty() && !c.exponent1.empty() && !c.exponent2.empty() &&
                   !c.coefficient.empty();
  if (crt) {
    numbers.insert(numbers.end(), {
                                      {OSSL_PKEY_PARAM_RSA_FACTOR1, &c.prime1},
                                      {OSSL_PKEY_PARAM_RSA_FACTOR2, &c.prime2},
                                      {OSSL_PKEY_PARAM_RSA_EXPONENT1, &c.exponent1},
                                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &c.exponent2},
                                      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &c.coefficient},
                                  });
  }
  return keyFromNumbers(numbers, EVP_PKEY_KEYPAIR);
}

EvpPkeyPtr rsaPublicKey(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> publicExponent) {
  if (!plausibleModulus(modulus) || publicExponent.empty()) return nullptr;
  const Bytes n(modulus.begin(), modulus.end());
  const Bytes e(publicExponent.begin(), publicExponent.end());
  const NamedNumber numbers[] = {{OSSL_PKEY_PARAM_RSA_N, &n}, {OSSL_PKEY_PARAM_RSA_E, &e}};
  return keyFromNumbers(numbers, EVP_PKEY_PUBLIC_KEY);
}

// For RSA this is the modulus length in bytes: a 2048-bit key gives 256, the size of every
// signature and ciphertext buffer below.
std::size_t modulusSize(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

// Pads and signs the data as given, with no hashing here, so a hashed signature needs the
// DigestInfo that digestInfo builds.
std::optional<Bytes> signPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  EvpPkeyCtxPtr ctx = operationContext(key, EVP_PKEY_sign_init);
  Bytes signature(modulusSize(key));
  std::size_t size = signature.size();
  if (!ctx || EVP_PKEY_sign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1) return failed<Bytes>();
  signature.resize(size);
  return signature;
}

// Prepends the fixed DER header for the hash to the digest, giving the input signPkcs1 pads and
// signs.
Bytes digestInfo(const EVP_MD* hash, std::span<const std::uint8_t> digest) {
  // DER of AlgorithmIdentifier and OCTET STRING header, before the digest.
  static const Bytes kSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const Bytes kSha256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes info = EVP_MD_get_type(hash) == NID_sha1 ? kSha1 : kSha256;
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

bool verifyPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  EvpPkeyCtxPtr ctx = operationContext(key, EVP_PKEY_verify_init);
  const bool valid = ctx && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();  // a bad signature is an answer, not an error to keep
  return valid;
}

std::optional<Bytes> encryptPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> plain) {
  EvpPkeyCtxPtr ctx = operationContext(key, EVP_PKEY_encrypt_init);
  Bytes encrypted(modulusSize(key));
  std::size_t size = encrypted.size();
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &size, plain.data(), plain.size()) != 1) {
    return failed<Bytes>();
  }
  encrypted.resize(size);
  return encrypted;
}

// A ciphertext whose padding fails to check is handled like any other failure: nothing is returned
// and the error queue is cleared.
std::optional<Bytes> decryptPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> ciphertext) {
  EvpPkeyCtxPtr ctx = operationContext(key, EVP_PKEY_decrypt_init);
  Bytes plain(modulusSize(key));
  std::size_t size = plain.size();
  if (!ctx || EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, ciphertext.data(), ciphertext.size()) != 1) {
    return failed<Bytes>();
  }
  plain.resize(size);
  return plain;
}

}  // namespace vz::softkey
