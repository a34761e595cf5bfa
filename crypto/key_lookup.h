// Where the module's envelope and signature exports find their keys: the
// private key of a certificate in the user's store, and the caller's shared
// session key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/core/envelope.h"

namespace vz::pellix {

// The private key on a present USB key whose certificate equals the given
// DER (CertificateNotFound when there is none); it asks for the PIN in the
// PIN window when the process holds none for that key.
std::unique_ptr<vz::crypto::PrivateKey> privateKeyForCertificate(std::span<const std::uint8_t> certificate);

// The caller's 24-byte key, or nothing for a null key.
std::optional<vz::crypto::SessionKey> sharedKey(const unsigned char* key);

// A file's name without its directory, as the formats record it: in GBK,
// or as its bytes when it is not UTF-8 text with a GBK form.
std::string recordedFileName(const char* path);

}  // namespace vz::pellix
