// Triple DES with three keys (DES-EDE3) in codebook mode without padding: the
// content cipher of the envelopes. Works in place, block-aligned pieces at a
// time, so a caller can stream any amount in steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/openssl.h"
#include "crypto/core/session_key.h"

namespace vz::crypto {

inline constexpr std::size_t kDesBlock = 8;

// n rounded up to whole blocks; nothing when that overflows.
constexpr bool roundUpToBlock(std::uint64_t n, std::uint64_t* rounded) {
  if (n > UINT64_MAX - (kDesBlock - 1)) return false;
  *rounded = (n + kDesBlock - 1) / kDesBlock * kDesBlock;
  return true;
}

class Des3Ecb {
 public:
  enum class Direction { Encrypt, Decrypt };
  Des3Ecb(const SessionKey& key, Direction direction);

  // Encrypts or decrypts length bytes in place; length is a multiple of 8.
  void apply(std::uint8_t* data, std::size_t length);

 private:
  EvpCipherCtxPtr ctx_;
};

}  // namespace vz::crypto
