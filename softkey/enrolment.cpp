/*
 * Enrols and imports RSA key pairs through a PKCS#11 session and issues their X.509 certificates
 * with OpenSSL. enrolPair has the token generate the pair and reads the public key back from it.
 * issueCertificate then builds a certificate under the Issuer and signs it, and storeCertificate
 * writes it with the pair's label and id. importPair instead splits an existing RSA private key
 * into components and creates the private key, public key and certificate objects itself. In both
 * paths CreatedObjects removes the key objects it holds if a later step throws, and commit must be
 * the last step; OpenSSL errors become std::runtime_error through openSslFailure.
 */
#include "softkey/enrolment.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "softkey/rsa.h"

namespace vz::softkey {
namespace {

// The modulus size requested for generated pairs, sent as CKA_MODULUS_BITS.
constexpr CK_ULONG kKeyBits = 2048;

// Uses only the earliest queued OpenSSL error for the message, then clears the queue so stale
// errors do not show up in the text of a later, unrelated failure.
[[noreturn]] void openSslFailure(const std::string& what) {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  char text[256] = "no detail";
  if (error != 0) ERR_error_string_n(error, text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

// Reads the whole file as binary; an empty file yields empty bytes, which then fail both parsers
// in loadPemOrDer.
Bytes readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file holding one object in PEM or in DER.
template <typename T, void (*Free)(T*), typename FromPem, typename FromDer>
OpenSslPtr<T, Free> loadPemOrDer(const std::filesystem::path& file, const char* what, FromPem fromPem,
                                 FromDer fromDer) {
  // Tries PEM first through a read-only memory BIO over the bytes, then DER over the same bytes.
  // If the BIO cannot be made, PEM is skipped and only DER is tried.
  const Bytes bytes = readFile(file);
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  OpenSslPtr<T, Free> object(bio ? fromPem(bio.get()) : nullptr);
  if (!object) {
    const unsigned char* in = bytes.data();
    object.reset(fromDer(&in, static_cast<long>(bytes.size())));
  }
  if (!object) openSslFailure(file.string() + " holds no " + what + " (PEM or DER)");
  // A DER success can follow a failed PEM attempt that left errors queued; clearing them keeps
  // later messages accurate.
  ERR_clear_error();
  return object;
}

template <typename T>
Bytes der(const T* object, int (*encode)(const T*, unsigned char**)) {
  // The first call with a null output only measures the encoding; the second writes it and
  // advances out past the written bytes.
  const int size = encode(object, nullptr);
  if (size <= 0) openSslFailure("cannot encode");
  Bytes bytes(static_cast<std::size_t>(size));
  unsigned char* out = bytes.data();
  encode(object, &out);
  return bytes;
}

// Objects created so far are destroyed again if a later step fails, so that
// a failed enrolment or import leaves the token as it was.
class CreatedObjects {
 public:
  // Keeps the session by reference, so the object must not outlive that session.
  explicit CreatedObjects(const TokenSession& session) : session_(session) {}
  // Unless commit() was called, destroys every handle added, in the order they were added.
  ~CreatedObjects() {
    if (committed_) return;
    for (CK_OBJECT_HANDLE object : objects_) session_.cryptoki()->C_DestroyObject(session_.handle(), object);
  }
  CreatedObjects(const CreatedObjects&) = delete;
  CreatedObjects& operator=(const CreatedObjects&) = delete;
  void add(CK_OBJECT_HANDLE object) { objects_.push_back(object); }
  void commit() { committed_ = true; }

 private:
  const TokenSession& session_;
  std::vector<CK_OBJECT_HANDLE> objects_;
  bool committed_ = false;
};

// Both classes get class, RSA key type, token storage, the container id and the label. The private
// key is private, sensitive and not extractable, and it signs only for Signing use and decrypts or
// unwraps only otherwise. The public key verifies for Signing use and encrypts or wraps otherwise.
std::vector<Attribute> keyAttributes(CK_OBJECT_CLASS objectClass, const std::string& container, KeyUse use) {
  const bool signing = use == KeyUse::Signing;
  std::vector<Attribute> attributes = {
      numberAttribute(CKA_CLASS, objectClass),     numberAttribute(CKA_KEY_TYPE, CKK_RSA),
      flagAttribute(CKA_TOKEN, true),              bytesAttribute(CKA_ID, containerId(container)),
      textAttribute(CKA_LABEL, container),
  };
  if (objectClass == CKO_PRIVATE_KEY) {
    attributes.insert(attributes.end(), {flagAttribute(CKA_PRIVATE, true), flagAttribute(CKA_SENSITIVE, true),
                                         flagAttribute(CKA_EXTRACTABLE, false), flagAttribute(CKA_SIGN, signing),
                                         flagAttribute(CKA_SIGN_RECOVER, false), flagAttribute(CKA_DECRYPT, !signing),
                                         flagAttribute(CKA_UNWRAP, !signing)});
  } else {
    attributes.insert(attributes.end(), {flagAttribute(CKA_PRIVATE, false), flagAttribute(CKA_VERIFY, signing),
                                         flagAttribute(CKA_ENCRYPT, !signing), flagAttribute(CKA_WRAP, !signing)});
  }
  return attributes;
}

// Empty fields are skipped, so a Holder with an empty country gives a subject with no C entry.
void addName(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    openSslFailure(std::string("cannot put \"") + value + "\" into the certificate's " + field);
  }
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    openSslFailure(std::string("cannot add the certificate extension ") + value);
  }
}

void setRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) openSslFailure("no randomness for a serial number");
  // Clearing the top bit keeps the INTEGER positive, and setting the next bit makes the first byte
  // non-zero, so all 16 bytes are encoded. For example, 0xFF becomes 0x7F and 0x00 becomes 0x40.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);  // positive, full length
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    openSslFailure("cannot set the serial number");
  }
}

// Builds a v3 certificate with a random serial and a subject of C, O and CN taken from the holder.
// It takes the issuer name from the CA certificate and is signed with the CA key using SHA-256.
X509Ptr issueCertificate(EVP_PKEY* subjectKey, const Holder& holder, KeyUse use, const Issuer& issuer) {
  X509Ptr certificate(X509_new());
  X509NamePtr subject(X509_NAME_new());
  if (!certificate || !subject || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    openSslFailure("cannot start a certificate");
  }
  setRandomSerial(certificate.get());
  addName(subject.get(), "C", holder.country);
  addName(subject.get(), "O", holder.organisation);
  addName(subject.get(), "CN", holder.commonName);
  // With validDays 1095, notBefore is one day back and notAfter 1095 days ahead, so the
  // certificate spans 1096 days.
  const long day = 24L * 60 * 60;
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -day) == nullptr ||  // room for clocks that lag
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), day * holder.validDays) == nullptr ||
      X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.certificate.get())) != 1 ||
      X509_set_pubkey(certificate.get(), subjectKey) != 1) {
    openSslFailure("cannot fill in the certificate");
  }
  X509V3_CTX context;
  // The context links the CA certificate and the new certificate; the "hash" and "keyid" extension
  // values below take their key identifiers from these.
  X509V3_set_ctx(&context, issuer.certificate.get(), certificate.get(), nullptr, nullptr, 0);
  addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), &context, NID_key_usage,
               use == KeyUse::Signing ? "critical,digitalSignature" : "critical,keyEncipherment,dataEncipherment");
  addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(certificate.get(), issuer.key.get(), EVP_sha256()) <= 0) openSslFailure("cannot sign the certificate");
  return certificate;
}

// A public certificate object under the same label and id as its key pair, so the three objects
// can be found together. Subject, issuer and serial are stored DER-encoded.
CK_OBJECT_HANDLE storeCertificate(const TokenSession& session, const std::string& container, X509* certificate) {
  return session.create({
      numberAttribute(CKA_CLASS, CKO_CERTIFICATE),
      numberAttribute(CKA_CERTIFICATE_TYPE, CKC_X_509),
      flagAttribute(CKA_TOKEN, true),
      flagAttribute(CKA_PRIVATE, false),
      textAttribute(CKA_LABEL, container),
      bytesAttribute(CKA_ID, containerId(container)),
      bytesAttribute(CKA_SUBJECT, der(X509_get_subject_name(certificate), i2d_X509_NAME)),
      bytesAttribute(CKA_ISSUER, der(X509_get_issuer_name(certificate), i2d_X509_NAME)),
      bytesAttribute(CKA_SERIAL_NUMBER, der(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER)),
      bytesAttribute(CKA_VALUE, derOf(certificate)),
  });
}

// Rebuilds the public key from the modulus and exponent the token reports, so the certificate
// certifies the key the token actually generated.
EvpPkeyPtr publicKeyOnToken(const TokenSession& session, CK_OBJECT_HANDLE publicKey) {
  const auto modulus = session.attribute(publicKey, CKA_MODULUS);
  const auto exponent = session.attribute(publicKey, CKA_PUBLIC_EXPONENT);
  EvpPkeyPtr key = (modulus && exponent) ? rsaPublicKey(*modulus, *exponent) : nullptr;
  if (!key) throw std::runtime_error("the token did not give out the new public key");
  return key;
}

}  // namespace

// For example, serial "1234" with Signing use gives "VZ-1234-SIGN".
std::string containerName(const std::string& serial, KeyUse use) {
  return "VZ-" + serial + (use == KeyUse::Signing ? "-SIGN" : "-ENC");
}

// For example, "VZ-1234-SIGN" (12 bytes) becomes a 14-byte id ending in two zero bytes.
Bytes containerId(const std::string& container) {
  Bytes id(container.begin(), container.end());
  id.insert(id.end(), 2, 0);
  return id;
}

X509Ptr loadCertificate(const std::filesystem::path& file) {
  return loadPemOrDer<X509, X509_free>(file, "certificate", [](BIO* bio) {
    return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  }, [](const unsigned char** in, long size) { return d2i_X509(nullptr, in, size); });
}

EvpPkeyPtr loadPrivateKey(const std::filesystem::path& file) {
  return loadPemOrDer<EVP_PKEY, EVP_PKEY_free>(file, "private key (unencrypted)", [](BIO* bio) {
    return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  }, [](const unsigned char** in, long size) { return d2i_AutoPrivateKey(nullptr, in, size); });
}

Bytes derOf(X509* certificate) { return der<X509>(certificate, i2d_X509); }

Issuer Issuer::load(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile) {
  Issuer issuer{loadCertificate(certificateFile), loadPrivateKey(keyFile)};
  // Rejects a key whose public half does not match the certificate. The error queue is cleared
  // because this message replaces OpenSSL's own.
  if (X509_check_private_key(issuer.certificate.get(), issuer.key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error(keyFile.string() + " is not the key of " + certificateFile.string());
  }
  return issuer;
}

KeyUse useOf(X509* certificate) {
  const std::uint32_t usage = X509_get_key_usage(certificate);
  // X509_get_key_usage returns UINT32_MAX when the certificate has no key usage extension, so such
  // a certificate counts as Signing, as does one with only digitalSignature.
  const bool enciphers = usage != UINT32_MAX && (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
  return enciphers ? KeyUse::Encryption : KeyUse::Signing;
}

EnrolledPair enrolPair(const TokenSession& session, const std::string& serial, KeyUse use, const Holder& holder,
                       const Issuer& issuer) {
  const std::string container = containerName(serial, use);
  auto publicTemplate = keyAttributes(CKO_PUBLIC_KEY, container, use);
  publicTemplate.push_back(numberAttribute(CKA_MODULUS_BITS, kKeyBits));
  // The public exponent 65537 as big-endian bytes.
  publicTemplate.push_back(bytesAttribute(CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}));
  const auto [publicKey, privateKey] =
      session.generateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate, keyAttributes(CKO_PRIVATE_KEY, container, use));
  // Set up only after generation succeeds; from here on, any throw destroys both new key objects.
  CreatedObjects created(session);
  created.add(publicKey);
  created.add(privateKey);
  const X509Ptr certificate = issueCertificate(publicKeyOnToken(session, publicKey).get(), holder, use, issuer);
  storeCertificate(session, container, certificate.get());
  // Reached only after the certificate is stored, so both keys are kept.
  created.commit();
  return EnrolledPair{use, container, derOf(certificate.get())};
}

std::vector<EnrolledPair> enrolToken(const TokenSession& session, const std::string& serial, const Holder& holder,
                                     const Issuer& issuer) {
  std::vector<EnrolledPair> pairs;
  // Each pair commits on its own, so if the encryption pair fails, the signing pair stays on the
  // token.
  pairs.push_back(enrolPair(session, serial, KeyUse::Signing, holder, issuer));
  pairs.push_back(enrolPair(session, serial, KeyUse::Encryption, holder, issuer));
  return pairs;
}

void importPair(const TokenSession& session, const std::string& container, KeyUse use, X509* certificate,
                EVP_PKEY* privateKey) {
  // Nothing comes back for a non-RSA key, and the import is refused.
  const auto components = rsaComponents(privateKey);
  if (!components) throw std::runtime_error("only RSA private keys can be imported");
  if (X509_check_private_key(certificate, privateKey) != 1) {
    ERR_clear_error();
    throw std::runtime_error("the private key does not belong to the certificate");
  }
  const Bytes subject = der(X509_get_subject_name(certificate), i2d_X509_NAME);
  auto privateAttributes = keyAttributes(CKO_PRIVATE_KEY, container, use);
  auto publicAttributes = keyAttributes(CKO_PUBLIC_KEY, container, use);
  // Subject, modulus and public exponent go on both the private and the public object.
  for (auto* attributes : {&privateAttributes, &publicAttributes}) {
    attributes->push_back(bytesAttribute(CKA_SUBJECT, subject));
    attributes->push_back(bytesAttribute(CKA_MODULUS, components->modulus));
    attributes->push_back(bytesAttribute(CKA_PUBLIC_EXPONENT, components->publicExponent));
  }
  const std::pair<CK_ATTRIBUTE_TYPE, const Bytes*> secrets[] = {
      {CKA_PRIVATE_EXPONENT, &components->privateExponent}, {CKA_PRIME_1, &components->prime1},
      {CKA_PRIME_2, &components->prime2},                   {CKA_EXPONENT_1, &components->exponent1},
      {CKA_EXPONENT_2, &components->exponent2},             {CKA_COEFFICIENT, &components->coefficient}};
  // Components that come back empty are left out rather than stored as empty attributes.
  for (const auto& [type, value] : secrets) {
    if (!value->empty()) privateAttributes.push_back(bytesAttribute(type, *value));
  }
  CreatedObjects created(session);
  // The private key is created first; if creating the public key or storing the certificate
  // throws, the destructor removes what was made so far.
  created.add(session.create(privateAttributes));
  created.add(session.create(publicAttributes));
  storeCertificate(session, container, certificate);
  created.commit();
}

}  // namespace vz::softkey
