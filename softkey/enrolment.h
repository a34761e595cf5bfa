// Enrolment of a key: the signing and the encryption RSA-2048 key pairs are
// generated on the token (C_GenerateKeyPair) and their certificates issued
// under a CA and stored beside them. It speaks only PKCS#11, so it enrols the
// software key and SoftHSM2 tokens alike.
//
// The key container naming the rest of the system relies on: each pair and
// its certificate carry CKA_ID = the container name followed by two zero
// bytes, and CKA_LABEL = the container name. The private key of the
// encryption pair decrypts and unwraps and does not sign; that of the signing
// pair signs and does not decrypt.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "softkey/pkcs11_client.h"

namespace vz::softkey {

enum class KeyUse { Signing, Encryption };

// "VZ-<serial>-SIGN" or "VZ-<serial>-ENC".
std::string containerName(const std::string& serial, KeyUse use);
Bytes containerId(const std::string& container);

// A CA certificate with its private key, from PEM or DER files.
struct Issuer {
  X509Ptr certificate;
  EvpPkeyPtr key;
  static Issuer load(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile);
};

struct Holder {
  std::string commonName = "示范单位";  // the unit's name; UTF-8
  std::string organisation = "Vidozozir Demo";
  std::string country = "CN";
  unsigned validDays = 3 * 365;
};

struct EnrolledPair {
  KeyUse use;
  std::string container;
  Bytes certificate;  // DER
};

// Generates the pair for `use` on the session's token (logged in, read/write)
// and stores its certificate. Throws Pkcs11Failure or std::runtime_error.
EnrolledPair enrolPair(const TokenSession& session, const std::string& serial, KeyUse use, const Holder& holder,
                       const Issuer& issuer);
// The signing pair first, then the encryption pair.
std::vector<EnrolledPair> enrolToken(const TokenSession& session, const std::string& serial, const Holder& holder,
                                     const Issuer& issuer);

// Stores an existing certificate with its RSA private key (and public key)
// under a container name. Throws when the key does not belong to the certificate.
void importPair(const TokenSession& session, const std::string& container, KeyUse use, X509* certificate,
                EVP_PKEY* privateKey);

// The use a certificate's key usage extension implies: encryption when it
// allows key or data encipherment, signing otherwise.
KeyUse useOf(X509* certificate);

// PEM or DER files.
X509Ptr loadCertificate(const std::filesystem::path& file);
EvpPkeyPtr loadPrivateKey(const std::filesystem::path& file);
Bytes derOf(X509* certificate);

}  // namespace vz::softkey
