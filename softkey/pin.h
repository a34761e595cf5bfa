// PINs on the software key: kept as salted PBKDF2-HMAC-SHA256 digests, never
// as the PIN itself; wrong tries are counted against the key's retry limit.
#pragma once

#include <cstdint>
#include <span>

#include "softkey/key_format.h"

namespace vz::softkey {

inline constexpr std::size_t kMinPinLength = 4;
inline constexpr std::size_t kMaxPinLength = 64;

bool isAcceptablePinLength(std::size_t length);

// A record for a new PIN, with a fresh salt and no failures.
PinRecord makePinRecord(std::span<const std::uint8_t> pin);
bool pinMatches(const PinRecord& record, std::span<const std::uint8_t> pin);

// Tries left before the PIN locks (0: locked).
std::uint32_t triesLeft(const PinRecord& record, std::uint32_t retryLimit);

}  // namespace vz::softkey
