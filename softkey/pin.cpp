/*
 * Turns a PIN into a PIN record and checks a PIN against one. A record either wraps the data key
 * under a PBKDF2-HMAC-SHA256 key made from the PIN and a fresh 16-byte salt, or, in the verifier
 * form, keeps only that 32-byte derived digest. openPin derives again with the record's own salt
 * and iteration count. It then unwraps the data key with aeadOpen, or compares digests in constant
 * time. Derived keys and unwrapped plaintext are cleansed once used.
 */
#include "softkey/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "softkey/aead.h"

namespace vz::softkey {
namespace {

// About 60 ms of one core of the development machine: slow for anyone who
// guesses from a copied key file, once per login for its owner.
constexpr std::uint32_t kIterations = 250000;
// What keys of the first format used for their verifiers.
constexpr std::uint32_t kVerifierIterations = 10000;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kDigestSize = 32;
constexpr std::string_view kWrapContext = "VZSOFTKY data key";

// PBKDF2-HMAC-SHA256 of the PIN; 32 bytes, wiped by the caller.
std::array<std::uint8_t, kDigestSize> derive(std::span<const std::uint8_t> pin, const Bytes& salt,
                                             std::uint32_t iterations) {
  std::array<std::uint8_t, kDigestSize> digest{};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin.data()), static_cast<int>(pin.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(digest.size()), digest.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return digest;
}

// Holds a derived key and cleanses it in its destructor, even when aeadSeal or aeadOpen throws;
// copying is deleted so no second, uncleansed copy exists.
class Wiped {
 public:
  explicit Wiped(std::array<std::uint8_t, kDigestSize> bytes) : bytes_(bytes) {}
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kDigestSize> bytes_;
};

Bytes freshSalt() {
  Bytes salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no randomness for a PIN salt");
  return salt;
}

std::span<const std::uint8_t> context() {
  return std::span(reinterpret_cast<const std::uint8_t*>(kWrapContext.data()), kWrapContext.size());
}

}  // namespace

DataKey DataKey::random() {
  DataKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1) {
    throw std::runtime_error("no randomness for a data key");
  }
  return key;
}

DataKey::DataKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kDataKeySize) throw std::invalid_argument("a data key has 32 bytes");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

DataKey::~DataKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool isAcceptablePinLength(std::size_t length) { return length >= kMinPinLength && length <= kMaxPinLength; }

PinRecord makePinRecord(std::span<const std::uint8_t> pin, const DataKey& dataKey) {
  PinRecord record;
  record.salt = freshSalt();
  record.iterations = kIterations;
  const Wiped wrapping(derive(pin, record.salt, record.iterations));
  record.wrappedKey = aeadSeal(wrapping.bytes(), dataKey.bytes(), context());
  return record;
}

PinRecord makeVerifierRecord(std::span<const std::uint8_t> pin) {
  PinRecord record;
  record.salt = freshSalt();
  record.iterations = kVerifierIterations;
  const auto digest = derive(pin, record.salt, record.iterations);
  record.digest.assign(digest.begin(), digest.end());
  return record;
}

// A record counts as set when it wraps a data key or, in the verifier form, holds any digest; an
// all-empty record means no PIN.
bool isPinSet(const PinRecord& record) { return holdsDataKey(record) || !record.digest.empty(); }

bool holdsDataKey(const PinRecord& record) { return !record.wrappedKey.empty(); }

PinOpening openPin(const PinRecord& record, std::span<const std::uint8_t> pin) {
  // An unset record or a PIN over 64 bytes is answered as wrong, with no data key, before any
  // PBKDF2 time is spent.
  if (!isPinSet(record) || pin.size() > kMaxPinLength) return {};
  const Wiped derived(derive(pin, record.salt, record.iterations));
  if (holdsDataKey(record)) {
    auto plain = aeadOpen(derived.bytes(), record.wrappedKey, context());
    if (!plain || plain->size() != kDataKeySize) return {};
    PinOpening opening{true, DataKey(*plain)};
    // DataKey copied the bytes into its own array, so the temporary plaintext is cleansed here.
    OPENSSL_cleanse(plain->data(), plain->size());
    return opening;
  }
  // A verifier digest of any length but 32 matches no PIN.
  if (record.digest.size() != kDigestSize) return {};
  return {CRYPTO_memcmp(derived.bytes().data(), record.digest.data(), kDigestSize) == 0, std::nullopt};
}

std::uint32_t triesLeft(const PinRecord& record, std::uint32_t retryLimit) {
  // Failures at or above the limit mean locked. With a limit of 3, failures 0, 1, 2, 3 give 3, 2,
  // 1, 0; the comparison keeps the unsigned subtraction from wrapping.
  return record.failures >= retryLimit ? 0 : retryLimit - record.failures;
}

}  // namespace vz::softkey
