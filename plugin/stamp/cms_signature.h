// The CMS signature inside a signed PDF: a detached SignedData over the
// file's signed byte ranges with the signed attributes of PAdES baseline B-B
// (content-type, message-digest, signing-certificate-v2; the signing time
// stays in the PDF's signature dictionary, not among the signed attributes).
//
// The SignerInfo is built here, and only the DER of its signed attributes
// goes to the key: the key signs a SHA-256 DigestInfo with RSA PKCS #1 v1.5
// (CKM_RSA_PKCS), the one signing mechanism every USB key of the system has.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vz::stamp {

using Bytes = std::vector<std::uint8_t>;
using Sha256 = std::array<std::uint8_t, 32>;

// The RSA PKCS #1 v1.5 signature of a DER DigestInfo, made by the key.
using DigestInfoSigner = std::function<Bytes(std::span<const std::uint8_t> digestInfo)>;

// SHA-256 of the pieces one after the other.
Sha256 sha256(std::span<const std::span<const std::uint8_t>> pieces);

// The DER ContentInfo of the detached signature. Throws StampError when the
// certificate does not decode or the signer fails.
Bytes buildPadesSignature(std::span<const std::uint8_t> certificateDer, const Sha256& contentDigest,
                          const DigestInfoSigner& sign);

struct SignatureCheck {
  bool valid = false;
  std::string problem;       // why not, when not valid
  Bytes signerCertificate;   // DER; empty when none was found
};

// Checks a detached CMS signature over the pieces one after the other: the
// signed attributes' message digest and the signer's RSA signature (not the
// certificate's chain). Never throws for malformed bytes.
SignatureCheck checkCmsSignature(std::span<const std::uint8_t> cms,
                                 std::span<const std::span<const std::uint8_t>> pieces);

}  // namespace vz::stamp
