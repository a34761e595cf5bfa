/*
 * Wipes a PIN's bytes with OPENSSL_cleanse on destruction and before a move assignment replaces
 * them.
 */
#include "crypto/secret_pin.h"

#include <openssl/crypto.h>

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

}  // namespace vz::pellix
