// AES-256-GCM as the software key uses it: a sealed box is a random 12-byte
// nonce, the cipher text and the 16-byte tag, in that order.
#pragma once

#include <optional>
#include <span>

#include "softkey/attributes.h"

namespace vz::softkey {

inline constexpr std::size_t kAeadOverhead = 12 + 16;

// Throws std::runtime_error when OpenSSL fails (no randomness, for one).
Bytes aeadSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> associated);
// Nothing when the box was not sealed under this key and associated data.
std::optional<Bytes> aeadOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> box,
                              std::span<const std::uint8_t> associated);

}  // namespace vz::softkey
