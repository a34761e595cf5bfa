// The 24-byte Triple DES session key of an envelope (K1 ‖ K2 ‖ K3), wiped
// from memory when it dies.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vz::crypto {

class SessionKey {
 public:
  static constexpr std::size_t kSize = 24;

  SessionKey() = default;
  explicit SessionKey(std::span<const std::uint8_t, kSize> bytes);
  ~SessionKey();
  SessionKey(const SessionKey& other) : SessionKey(std::span<const std::uint8_t, kSize>(other.bytes_)) {}
  SessionKey& operator=(const SessionKey& other);

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

  // 24 characters of "0-9a-zA-Z" from OpenSSL's secure generator, each of
  // the 62 characters equally likely. Throws a platform Failure when the
  // generator has no randomness to give.
  static SessionKey generate();

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace vz::crypto
