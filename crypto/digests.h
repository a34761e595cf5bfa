// SHA-1 digests of data and files as the exports compute them: up to
// 500 MiB on the calling thread without a window, beyond that as a progress
// job; files are read in pieces, never whole.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/core/rsa.h"

namespace vz::pellix {

inline constexpr std::uint64_t kWindowlessDigestLimit = 500ull * 1024 * 1024;

vz::crypto::Sha1Digest digestOfData(std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra);
// FileError (0x900C) when the file cannot be opened for reading.
vz::crypto::Sha1Digest digestOfFile(const char* path, std::span<const std::uint8_t> extra);

// The extra bytes of a digest: none unless both pointer and length are given.
inline std::span<const std::uint8_t> extraBytes(const unsigned char* extra, std::uint32_t length) {
  if (extra == nullptr || length == 0) return {};
  return {extra, length};
}

}  // namespace vz::pellix
