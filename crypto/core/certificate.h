// An X.509 certificate decoded from DER, and the fields the module reads out
// of it as text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/core/openssl.h"

namespace vz::crypto {

class Certificate {
 public:
  // Throws a platform Failure with OpenSSL's text when the bytes do not decode.
  explicit Certificate(std::span<const std::uint8_t> der);

  X509* x509() const { return x509_.get(); }
  EVP_PKEY* publicKey() const;  // owned by the certificate
  // Bytes of the RSA modulus of the public key (the length of a wrapped key or signature).
  std::size_t modulusBytes() const;

  // "V1", "V2", "V3".
  std::string versionText() const;
  // The serial's DER content bytes, most significant first, as lower-case hex
  // with one leading "00" removed.
  std::string serialText() const;
  // The dotted identifier of the signature algorithm of the certificate body.
  std::string signatureAlgorithmOid() const;
  // "md2WithRSAEncryption", ... "sha1WithRSAEncryption", else "unknown".
  std::string signatureAlgorithmName() const;
  // The names as X.500 text: "C=CN, O=Unit, CN=Name" in the order of the
  // encoding, values with special characters quoted, every double quote then
  // turned into a single one (see nameText()).
  std::string issuerText() const;
  std::string subjectText() const;
  // "%4d-%02d-%02d" of the validity bounds.
  std::string notBeforeDate() const;
  std::string notAfterDate() const;
  // The subject public key bits (for RSA the DER of the key) as lower-case hex.
  std::string publicKeyHex() const;
  // The value bytes of the extension with the given dotted identifier, or of
  // the first extension when oid is empty; nothing when there is none.
  std::optional<std::vector<std::uint8_t>> extensionValue(std::string_view oid) const;
  // Whether the issuer's public key verifies this certificate's signature.
  bool isSignedBy(const Certificate& issuer) const;

 private:
  X509Ptr x509_;
};

// The X.500 text of a distinguished name as described at issuerText().
std::string nameText(const X509_NAME* name);

// The part of a name text after its first "CN=" up to the next "," (or its
// end); the whole text when it has no "CN=".
std::string commonNamePart(std::string_view nameText);

}  // namespace vz::crypto
