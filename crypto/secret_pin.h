// A PIN as typed, in memory only for the moment it is passed to the key, and
// wiped when it goes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vz::pellix {

class SecretPin {
 public:
  explicit SecretPin(std::string_view text) : bytes_(text.begin(), text.end()) {}
  ~SecretPin();
  SecretPin(SecretPin&&) noexcept = default;  // moves the storage; nothing stays behind
  SecretPin& operator=(SecretPin&& other) noexcept;
  SecretPin(const SecretPin&) = delete;
  SecretPin& operator=(const SecretPin&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vz::pellix
