/*
 * Builds the DER of a detached CMS SignedData for a PDF signature by hand, and checks such
 * signatures with OpenSSL. buildPadesSignature decodes the signer's certificate only to take its
 * issuer and serial number, assembles the three signed attributes, passes the SHA-256 DigestInfo
 * of their SET to the caller's signer, and wraps the returned signature in SignerInfo, SignedData
 * and ContentInfo. The der, setOf and attribute helpers nest elements from the inside out, and
 * each returns a complete encoding. checkCmsSignature works the other way: OpenSSL parses the
 * structure, the signer's certificate is picked out, and the digest and signature are verified
 * over the pieces joined together.
 */
#include "plugin/stamp/cms_signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "common/openssl_ptr.h"
#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

// DER identifiers (tag, length and content) of the objects the signature names.
constexpr std::uint8_t kOidData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::uint8_t kOidSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::uint8_t kOidContentType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::uint8_t kOidMessageDigest[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr std::uint8_t kOidSigningCertificateV2[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                     0x01, 0x09, 0x10, 0x02, 0x2F};
constexpr std::uint8_t kOidSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::uint8_t kOidRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kNull[] = {0x05, 0x00};
constexpr std::uint8_t kVersion1[] = {0x02, 0x01, 0x01};

constexpr std::uint8_t kSequence = 0x30, kSet = 0x31, kOctetString = 0x04;
constexpr std::uint8_t kContext0 = 0xA0, kContext4 = 0xA4;

// Joins already-encoded children in order, so that der can take several of them as one content.
Bytes join(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One DER element: tag, definite length, content.
Bytes der(std::uint8_t tag, ByteSpan content) {
  Bytes out{tag};
  const std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    Bytes digits;
    // Each new low byte is inserted at the front, so the digits come out most significant first; a
    // zero length never gets here.
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes der(std::uint8_t tag, std::initializer_list<ByteSpan> parts) { return der(tag, join(parts)); }

// The AlgorithmIdentifier carries explicit NULL parameters.
Bytes sha256AlgorithmId() { return der(kSequence, {kOidSha256, kNull}); }

// A DER SET OF: its elements in ascending order of their encodings.
Bytes setOf(std::vector<Bytes> elements, std::uint8_t tag = kSet) {
  // std::sort on Bytes compares byte by byte, and a shorter prefix sorts first; the argument is a
  // copy, so the caller's order is unchanged.
  std::sort(elements.begin(), elements.end());
  Bytes content;
  for (const Bytes& element : elements) content.insert(content.end(), element.begin(), element.end());
  return der(tag, content);
}

// A single-valued attribute, SEQUENCE { oid, SET { value } }; value must already be a DER element.
Bytes attribute(ByteSpan oid, ByteSpan value) { return der(kSequence, {oid, der(kSet, value)}); }

template <typename Object, int (*Encode)(const Object*, unsigned char**)>
Bytes encoded(const Object* object, const char* what) {
  unsigned char* out = nullptr;
  // With a null output pointer the i2d function allocates the buffer itself and returns its
  // length; zero or less means failure.
  const int length = Encode(object, &out);
  if (length <= 0) throw StampError(std::string("cannot encode the certificate's ") + what);
  const OpenSslBytes owner(out);
  return Bytes(out, out + length);
}

// Encoded once and used twice: in the ESS IssuerSerial and as the SignerInfo's
// issuerAndSerialNumber.
struct SignerIdentity {
  Bytes issuer;  // DER Name
  Bytes serial;  // DER INTEGER
};

SignerIdentity identityOf(const X509* certificate) {
  return {encoded<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate), "issuer"),
          encoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(certificate), "serial number")};
}

// ESS signing-certificate-v2: the certificate's SHA-256 (the default hash
// algorithm, so not named) and its issuer and serial number.
Bytes signingCertificateV2(ByteSpan certificateDer, const SignerIdentity& identity) {
  const ByteSpan pieces[] = {certificateDer};
  const Sha256 hash = sha256(pieces);
  // The [4] tag is constructed and wraps the whole Name encoding; the GeneralNames SEQUENCE holds
  // this one entry.
  const Bytes generalNames = der(kSequence, der(kContext4, identity.issuer));  // directoryName [4]
  const Bytes issuerSerial = der(kSequence, {generalNames, identity.serial});
  const Bytes essCertIdV2 = der(kSequence, {der(kOctetString, hash), issuerSerial});
  return der(kSequence, der(kSequence, essCertIdV2));
}

// The whole DigestInfo goes to the signer callback, which signs it with PKCS #1 v1.5 padding.
Bytes sha256DigestInfo(const Sha256& digest) {
  return der(kSequence, {sha256AlgorithmId(), der(kOctetString, digest)});
}

std::string openSslError(const char* fallback) {
  // ERR_get_error takes the earliest queued code; clearing the rest keeps later calls from
  // reporting stale errors. When the queue is empty, the fallback text is used.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

}  // namespace

Sha256 sha256(std::span<const std::span<const std::uint8_t>> pieces) {
  const EvpMdCtxPtr context(EVP_MD_CTX_new());
  Sha256 digest{};
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  // Once a step fails, ok stays false and later updates are not called; the pieces are hashed in
  // turn without being copied into one buffer.
  for (ByteSpan piece : pieces) ok = ok && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
  if (!ok) throw StampError("SHA-256 failed: " + openSslError("no reason given"));
  return digest;
}

Bytes buildPadesSignature(std::span<const std::uint8_t> certificateDer, const Sha256& contentDigest,
                          const DigestInfoSigner& sign) {
  const unsigned char* cursor = certificateDer.data();
  // Only the issuer and serial number are taken from the decoded certificate; certificateDer
  // itself is embedded unchanged further down.
  const X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())));
  if (!certificate) throw StampError("the signing certificate does not decode: " + openSslError("not DER"));
  const SignerIdentity identity = identityOf(certificate.get());

  // The order here does not matter, because setOf sorts the encodings.
  std::vector<Bytes> attributes{
      attribute(kOidContentType, kOidData),
      attribute(kOidMessageDigest, der(kOctetString, contentDigest)),
      attribute(kOidSigningCertificateV2, signingCertificateV2(certificateDer, identity)),
  };
  // The key signs the attributes as a SET; the SignerInfo holds them as [0].
  const Bytes signedAttributes = setOf(attributes);
  const ByteSpan signedPieces[] = {signedAttributes};
  // The signature covers the SET-tagged encoding, so the hash must be taken before the tag is
  // changed below.
  const Bytes signature = sign(sha256DigestInfo(sha256(signedPieces)));
  if (signature.empty()) throw StampError("the USB key returned an empty signature");
  Bytes implicitAttributes = signedAttributes;
  // Only the first byte (the tag) changes; the length and content stay as they are. This turns the
  // SET into the [0] IMPLICIT field that the SignerInfo holds.
  implicitAttributes[0] = kContext0;

  // Version 1 goes with an issuerAndSerialNumber signer identifier; the signature algorithm is
  // rsaEncryption with NULL parameters.
  const Bytes signerInfo = der(kSequence, {kVersion1, der(kSequence, {identity.issuer, identity.serial}),
                                           sha256AlgorithmId(), implicitAttributes,
                                           der(kSequence, {kOidRsaEncryption, kNull}), der(kOctetString, signature)});
  // The encapsulated content holds only its type and no content, which makes the signature
  // detached; [0] holds the single certificate.
  const Bytes signedData = der(kSequence, {kVersion1, der(kSet, sha256AlgorithmId()), der(kSequence, kOidData),
                                           der(kContext0, certificateDer), der(kSet, signerInfo)});
  return der(kSequence, {kOidSignedData, der(kContext0, signedData)});
}

SignatureCheck checkCmsSignature(std::span<const std::uint8_t> cms,
                                 std::span<const std::span<const std::uint8_t>> pieces) {
  SignatureCheck check;
  // The queue is cleared first, so that openSslError below reports only this call's failure.
  ERR_clear_error();
  const unsigned char* cursor = cms.data();
  const CmsPtr content(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cms.size())));
  if (!content) {
    check.problem = "the signature is not a CMS structure";
    ERR_clear_error();
    return check;
  }
  if (OBJ_obj2nid(CMS_get0_type(content.get())) != NID_pkcs7_signed) {
    check.problem = "the CMS structure is not signed data";
    return check;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(content.get());
  // CMS_get1_certs returns a new stack that must be freed, which sk_X509_pop_free does below on
  // every path past this point; the signer stack from get0 stays owned by content.
  STACK_OF(X509)* certificates = CMS_get1_certs(content.get());
  if (signers != nullptr && sk_CMS_SignerInfo_num(signers) == 1 && certificates != nullptr) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
      X509* certificate = sk_X509_value(certificates, i);
      // A result of 0 means the certificate matches the signer's identifier; it is taken before
      // verification, so it is reported even when the signature fails.
      if (CMS_SignerInfo_cert_cmp(signer, certificate) != 0) continue;
      unsigned char* out = nullptr;
      const int length = i2d_X509(certificate, &out);
      if (length > 0) {
        const OpenSslBytes owner(out);
        check.signerCertificate.assign(out, out + length);
      }
    }
  }
  sk_X509_pop_free(certificates, X509_free);
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
    check.problem = "the signature does not hold exactly one signer";
    return check;
  }

  Bytes data;
  for (ByteSpan piece : pieces) data.insert(data.end(), piece.begin(), piece.end());
  // BIO_new_mem_buf takes an int length, so the joined bytes must fit in one.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    check.problem = "the signed bytes are too many to check";
    return check;
  }
  const BioPtr input(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!input) {
    check.problem = "out of memory";
    return check;
  }
  // CMS_BINARY hands the bytes over untranslated; CMS_NO_SIGNER_CERT_VERIFY and the null store
  // skip the certificate chain, which leaves only the digest and the RSA signature to check.
  const unsigned int flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  if (CMS_verify(content.get(), nullptr, nullptr, input.get(), nullptr, flags) != 1) {
    check.problem = openSslError("the signature does not match the signed bytes");
    return check;
  }
  check.valid = true;
  return check;
}

}  // namespace vz::stamp
