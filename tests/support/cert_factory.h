// Certificates and keys made in the test with OpenSSL, with exactly the
// fields a test needs (serial bytes, names, dates, algorithm, extensions).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "crypto/core/openssl.h"

namespace vz::test {

using Bytes = std::vector<std::uint8_t>;
using NameEntries = std::vector<std::pair<std::string, std::string>>;  // short name (CN, O, ...) and UTF-8 value

struct CertSpec {
  Bytes serial = {0x01};                 // magnitude, most significant first
  NameEntries subject = {{"CN", "Test Subject"}};
  NameEntries issuer;                    // empty: self-issued (the subject)
  std::string notBefore = "20200301000000Z";
  std::string notAfter = "20300301000000Z";
  const EVP_MD* digest = nullptr;        // null: SHA-256
  int version = 3;                       // 1 or 3
  std::string keyUsage;                  // e.g. "digitalSignature" (critical), empty: none
  bool subjectKeyIdentifier = false;
};

// A new RSA key of the given size (cached per size within the test process:
// key generation is slow and the tests only need distinct keys per role).
EvpPkeyPtr rsaKey(int bits, int slot = 0);

// A DER certificate for subjectKey, signed by signerKey.
Bytes makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* signerKey);

// The key as a PEM file (PKCS #8).
void writePrivateKeyPem(EVP_PKEY* key, const std::filesystem::path& path);

// The private key of a PEM file; throws when the file holds none.
EvpPkeyPtr readPemPrivateKey(const std::filesystem::path& path);

// The DER of a certificate file in PEM.
Bytes readPemCertificate(const std::filesystem::path& path);

Bytes bytesOf(const std::string& text);

}  // namespace vz::test
