// The PINs that keys accepted in this process, so that one task asks once
// per key. A PIN is kept in memory only, by the key's serial, until the key
// refuses it or is no longer present, and wiped when dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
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

  SecretPin clone() const { return SecretPin(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size())); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

class PinCache {
 public:
  std::optional<SecretPin> find(const std::string& serial) const;
  void remember(const std::string& serial, const SecretPin& pin);
  void forget(const std::string& serial);
  // Drops the PINs of keys that are not among the present ones.
  void keepOnly(const std::vector<std::string>& presentSerials);

 private:
  std::map<std::string, SecretPin> pins_;
};

PinCache& pinCache();

}  // namespace vz::pellix
