/*
 * Builds RSA keys, X.509 certificates and PEM files for tests with OpenSSL. makeCertificate fills
 * a new certificate from a CertSpec's serial, names, dates and optional v3 extensions, signs it
 * with signerKey, and returns DER through derOf. rsaKey keeps generated keys in a process-wide
 * cache keyed by size and slot. Every OpenSSL failure goes through check, which throws
 * std::runtime_error naming the step.
 */
#include "tests/support/cert_factory.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace vz::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Entries are appended in the given order as UTF-8, each in a new RDN (loc -1, set 0), so
// non-ASCII values such as Chinese names are kept.
void addEntries(X509_NAME* name, const NameEntries& entries) {
  for (const auto& [field, value] : entries) {
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                     -1, 0) == 1,
          ("name entry " + field).c_str());
  }
}

// The context names the certificate as both issuer and subject. The "hash" subject key identifier
// is computed from the certificate's public key, so this must run after X509_set_pubkey.
void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

// i2d_X509 allocates the buffer. OpenSslBytes takes it before check can throw, and the bytes are
// copied out into Bytes.
Bytes derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  const OpenSslBytes owned(der);
  check(length > 0, "encode");
  return Bytes(der, der + length);
}

}  // namespace

// The same (bits, slot) always returns the same key; a different slot gives a distinct key of the
// same size. A failed generation leaves the entry null, so check throws and the next call tries
// again. The returned handle points at the cached key, with its reference count raised once for
// it.
EvpPkeyPtr rsaKey(int bits, int slot) {
  static std::map<std::pair<int, int>, EvpPkeyPtr> cache;
  auto& key = cache[{bits, slot}];
  if (!key) key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  check(key != nullptr, "RSA key");
  EVP_PKEY_up_ref(key.get());
  return EvpPkeyPtr(key.get());
}

Bytes makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* signerKey) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field holds the version minus one, so spec.version 3 is stored as 2.
  check(X509_set_version(cert.get(), spec.version - 1) == 1, "version");
  // The serial bytes are read as an unsigned big-endian magnitude, so {0x01} gives serial 1 and
  // {0x01, 0x00} gives 256.
  const BignumPtr serial(BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr));
  check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  addEntries(X509_get_subject_name(cert.get()), spec.subject);
  addEntries(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
  check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), spec.notBefore.c_str()) == 1, "notBefore");
  check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), spec.notAfter.c_str()) == 1, "notAfter");
  check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
  // Extensions are added only to version 3 certificates; with version 1, keyUsage and
  // subjectKeyIdentifier are ignored.
  if (spec.version == 3) {
    if (spec.subjectKeyIdentifier) addExtension(cert.get(), NID_subject_key_identifier, "hash");
    if (!spec.keyUsage.empty()) addExtension(cert.get(), NID_key_usage, "critical," + spec.keyUsage);
  }
  check(X509_sign(cert.get(), signerKey, spec.digest ? spec.digest : EVP_sha256()) > 0, "sign");
  return derOf(cert.get());
}

void writePrivateKeyPem(EVP_PKEY* key, const std::filesystem::path& path) {
  // The unique_ptr closes the file on every path, including when check throws.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  check(file != nullptr, "open key file");
  check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

EvpPkeyPtr readPemPrivateKey(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  check(file != nullptr, ("open " + path.string()).c_str());
  EvpPkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, ("no key in " + path.string()).c_str());
  return key;
}

Bytes readPemCertificate(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  check(file != nullptr, "open certificate file");
  X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  // Only the first certificate in the file is read.
  return derOf(cert.get());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace vz::test
