/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL. A box is the 12-byte random
 * nonce, a ciphertext as long as the plaintext, then the 16-byte tag; associated data is
 * authenticated but not stored in the box. Both directions share start, which checks the key and
 * feeds the associated data. aeadOpen reports a short or forged box as nothing, while a wrong key
 * size or an unavailable cipher throws.
 */
#include "softkey/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace vz::softkey {
namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// Frees the cipher context whenever a CipherPtr leaves scope, including when a later step throws.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

CipherPtr start(std::span<const std::uint8_t> key, const std::uint8_t* nonce, bool encrypt,
                std::span<const std::uint8_t> associated) {
  if (key.size() != kKeySize) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
  // OpenSSL takes lengths as int, hence this check before the cast below.
  if (associated.size() > INT_MAX) throw std::invalid_argument("associated data too long");
  CipherPtr context(EVP_CIPHER_CTX_new());
  int ignored = 0;
  // With a null output buffer the update call takes the bytes as associated data; empty associated
  // data is skipped.
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1 ||
      (!associated.empty() && EVP_CipherUpdate(context.get(), nullptr, &ignored, associated.data(),
                                               static_cast<int>(associated.size())) != 1)) {
    throw std::runtime_error("AES-256-GCM is not available");
  }
  return context;
}

}  // namespace

Bytes aeadSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> associated) {
  // Keeps the box size, and with it the int length of plain, within int.
  if (plain.size() > INT_MAX - kAeadOverhead) throw std::invalid_argument("too much to seal");
  Bytes box(kAeadOverhead + plain.size());
  // A fresh random nonce for each box, so one key can seal many times; start then reads the nonce
  // from the front of the box.
  if (RAND_bytes(box.data(), kNonceSize) != 1) throw std::runtime_error("no randomness for a nonce");
  const CipherPtr context = start(key, box.data(), true, associated);
  int written = 0, last = 0;
  std::uint8_t* out = box.data() + kNonceSize;
  // GCM adds no padding, so output of any length other than plain.size() counts as failure.
  if (EVP_CipherUpdate(context.get(), out, &written, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out + written, &last) != 1 ||
      static_cast<std::size_t>(written + last) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1) {
    throw std::runtime_error("AES-256-GCM sealing failed");
  }
  return box;
}

std::optional<Bytes> aeadOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> box,
                              std::span<const std::uint8_t> associated) {
  // A box too short for nonce and tag gives nothing instead of an exception.
  if (box.size() < kAeadOverhead || box.size() > INT_MAX) return std::nullopt;
  const std::size_t size = box.size() - kAeadOverhead;
  const CipherPtr context = start(key, box.data(), false, associated);
  Bytes plain(size);
  int written = 0, last = 0;
  // The tag must be set before the final call checks it; OpenSSL takes it as non-const.
  Bytes tag(box.end() - kTagSize, box.end());
  const bool opened =
      EVP_CipherUpdate(context.get(), plain.data(), &written, box.data() + kNonceSize, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_CipherFinal_ex(context.get(), plain.data() + written, &last) == 1;
  if (!opened) {
    // After a failed tag check the decrypted bytes are wiped before the buffer is dropped, so
    // unauthenticated plaintext does not linger in memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace vz::softkey
