/*
 * Holds a 24-byte session key that OPENSSL_cleanse wipes on destruction, and generates keys as
 * unbiased random characters drawn from a 62-character alphabet.
 */
#include "crypto/core/session_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "crypto/core/openssl.h"

namespace vz::crypto {
namespace {

constexpr char kKeyAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// sizeof counts the terminating null, hence the minus one, which leaves 62.
constexpr unsigned kAlphabetSize = sizeof kKeyAlphabet - 1;
// Random bytes at or above this bound are dropped, so that byte mod 62 is uniform.
constexpr unsigned kUnbiasedBound = 256 / kAlphabetSize * kAlphabetSize;

}  // namespace

SessionKey::SessionKey(std::span<const std::uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

SessionKey& SessionKey::operator=(const SessionKey& other) {
  // The previous bytes are overwritten in place rather than wiped first.
  bytes_ = other.bytes_;
  return *this;
}

SessionKey SessionKey::generate() {
  SessionKey key;
  std::size_t filled = 0;
  std::array<std::uint8_t, 64> random{};
  while (filled < kSize) {
    checkOpenSsl(RAND_bytes(random.data(), static_cast<int>(random.size())) == 1, "生成随机会话密钥");
    for (std::uint8_t byte : random) {
      // The bound is 256 / 62 * 62 = 248, so each character has exactly four byte values. Bytes
      // 248 to 255 are dropped, and a fresh 64-byte batch is drawn whenever one runs out before 24
      // characters are filled.
      if (byte >= kUnbiasedBound) continue;
      key.bytes_[filled++] = static_cast<std::uint8_t>(kKeyAlphabet[byte % kAlphabetSize]);
      if (filled == kSize) break;
    }
  }
  // Wipes the whole batch, including bytes left unused after the break.
  OPENSSL_cleanse(random.data(), random.size());
  return key;
}

}  // namespace vz::crypto
