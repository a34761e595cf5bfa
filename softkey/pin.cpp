#include "softkey/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vz::softkey {
namespace {

// Enough to make guessing from a stolen key file slow, little enough that a
// login stays well below the time a user notices.
constexpr std::uint32_t kIterations = 10000;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kDigestSize = 32;

Bytes derive(std::span<const std::uint8_t> pin, const Bytes& salt, std::uint32_t iterations) {
  Bytes digest(kDigestSize);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin.data()), static_cast<int>(pin.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(digest.size()), digest.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return digest;
}

}  // namespace

bool isAcceptablePinLength(std::size_t length) { return length >= kMinPinLength && length <= kMaxPinLength; }

PinRecord makePinRecord(std::span<const std::uint8_t> pin) {
  PinRecord record;
  record.salt.resize(kSaltSize);
  if (RAND_bytes(record.salt.data(), static_cast<int>(record.salt.size())) != 1) {
    throw std::runtime_error("no randomness for a PIN salt");
  }
  record.iterations = kIterations;
  record.digest = derive(pin, record.salt, record.iterations);
  return record;
}

bool pinMatches(const PinRecord& record, std::span<const std::uint8_t> pin) {
  if (record.digest.size() != kDigestSize || pin.size() > kMaxPinLength) return false;
  const Bytes digest = derive(pin, record.salt, record.iterations);
  return CRYPTO_memcmp(digest.data(), record.digest.data(), kDigestSize) == 0;
}

std::uint32_t triesLeft(const PinRecord& record, std::uint32_t retryLimit) {
  return record.failures >= retryLimit ? 0 : retryLimit - record.failures;
}

}  // namespace vz::softkey
