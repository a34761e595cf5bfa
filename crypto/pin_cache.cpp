/*
 * Keeps PINs in memory by token serial, each as a SecretPin whose bytes are cleansed with
 * OPENSSL_cleanse when it is destroyed or replaced by move assignment. The cache only stores and
 * hands out clones, so each copy is wiped on its own, and pinCache returns the one process-wide
 * instance.
 */
#include "crypto/pin_cache.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vz::pellix {

SecretPin::~SecretPin() { wipe(); }

SecretPin& SecretPin::operator=(SecretPin&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretPin::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::optional<SecretPin> PinCache::find(const std::string& serial) const {
  const auto found = pins_.find(serial);
  if (found == pins_.end()) return std::nullopt;
  return found->second.clone();
}

void PinCache::remember(const std::string& serial, const SecretPin& pin) {
  // Erasing first lets emplace store the new PIN, since emplace leaves an existing entry for the
  // serial in place.
  forget(serial);
  pins_.emplace(serial, pin.clone());
}

void PinCache::forget(const std::string& serial) { pins_.erase(serial); }

void PinCache::keepOnly(const std::vector<std::string>& presentSerials) {
  std::erase_if(pins_, [&](const auto& entry) {
    return std::find(presentSerials.begin(), presentSerials.end(), entry.first) == presentSerials.end();
  });
}

PinCache& pinCache() {
  static PinCache cache;
  return cache;
}

}  // namespace vz::pellix
