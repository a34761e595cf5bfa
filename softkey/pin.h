// PINs on the software key. A PIN record holds the key's data key (the
// AES-256 key its private objects are sealed under) wrapped under a key
// derived from the PIN: PBKDF2-HMAC-SHA256 with a salt of its own and enough
// iterations to cost about 60 ms, then AES-256-GCM. A right PIN unwraps the
// data key, a wrong one cannot; the PIN itself is never kept.
//
// Key files of the first format keep a PIN as a salted PBKDF2 digest only (a
// verifier): such a record checks a PIN but holds no data key. Wrong tries are
// counted against the key's retry limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "softkey/key_format.h"

namespace vz::softkey {

inline constexpr std::size_t kMinPinLength = 4;
inline constexpr std::size_t kMaxPinLength = 64;
inline constexpr std::size_t kDataKeySize = 32;

// The key's data key; wiped when it goes.
class DataKey {
 public:
  static DataKey random();
  explicit DataKey(std::span<const std::uint8_t> bytes);
  ~DataKey();
  DataKey(const DataKey& other) = default;
  DataKey& operator=(const DataKey& other) = default;

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  DataKey() = default;
  std::array<std::uint8_t, kDataKeySize> bytes_{};
};

bool isAcceptablePinLength(std::size_t length);

// A record for a new PIN, with a fresh salt and no failures, that wraps the
// data key.
PinRecord makePinRecord(std::span<const std::uint8_t> pin, const DataKey& dataKey);
// A record that only verifies the PIN (as keys of the first format have).
PinRecord makeVerifierRecord(std::span<const std::uint8_t> pin);

bool isPinSet(const PinRecord& record);
bool holdsDataKey(const PinRecord& record);

// What a PIN opens: nothing for a wrong PIN, else the data key when the
// record holds one.
struct PinOpening {
  bool right = false;
  std::optional<DataKey> dataKey;
};
PinOpening openPin(const PinRecord& record, std::span<const std::uint8_t> pin);

// Tries left before the PIN locks (0: locked).
std::uint32_t triesLeft(const PinRecord& record, std::uint32_t retryLimit);

}  // namespace vz::softkey
