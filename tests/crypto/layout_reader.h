// The envelope and sign result formats read and written here from their byte
// layout with plain OpenSSL calls, independently of the module's own code,
// so that a test catches a writer and a reader that agree on a wrong format.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"

namespace vz::test::layout {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
T little(const Bytes& b, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b.at(at + i)) << (8 * i);
  return v;
}
template <typename T>
void putLittle(Bytes& b, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes des3(const Bytes& in, const std::uint8_t* key24, bool encrypt);
Bytes rsaDecrypt(EVP_PKEY* key, const Bytes& in);
Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& in);
Bytes sha1(const Bytes& data);
// RSA PKCS #1 v1.5 signature over the SHA-1 DigestInfo, most significant byte first.
Bytes signSha1(EVP_PKEY* key, const Bytes& digest);
EvpPkeyPtr publicKeyOf(const Bytes& certificateDer);

// The plaintext of a data envelope, with the recipient's private key or the shared key.
Bytes openDataEnvelope(const Bytes& envelope, EVP_PKEY* recipientKey, const Bytes* sharedKey);

// A data envelope with a recipient: wrapped key in the given byte order.
Bytes makeDataEnvelope(const Bytes& plain, const Bytes& key24, const Bytes& certificate, EVP_PKEY* recipientPublic,
                       std::uint8_t keyOrder);

// Checks a sign result of this module's form against content, the layout
// alone: digest field = SHA-1(content ‖ time), signature (reversed) verifies
// with the carried certificate. Adds test failures; returns the time text.
std::string checkSignResult(const Bytes& record, const Bytes& content);

// A data sign result in the standard form (byte 1 = 1, no digest field,
// signature most significant byte first), optionally with a trailing field.
Bytes standardSignResult(EVP_PKEY* key, const Bytes& certificate, const Bytes& content, const std::string& time,
                         const Bytes* trailing = nullptr);

}  // namespace vz::test::layout
