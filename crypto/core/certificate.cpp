/*
 * Decodes a DER X.509 certificate with OpenSSL and renders its fields as text. Distinguished names
 * are turned into X.500 text through a fixed table of attribute keys. Each value is quoted when
 * needed, and the result is then rewritten to single quotes. OpenSSL calls whose failure matters
 * go through checkOpenSsl. isSignedBy instead clears the error queue and returns false, because an
 * unverified signature is an answer, not an error.
 */
#include "crypto/core/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "common/hex.h"

namespace vz::crypto {
namespace {

struct OidText {
  const char* oid;
  const char* text;
};

// X.500 keys of the attribute types a certificate name commonly holds.
constexpr OidText kNameKeys[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "Description"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.18", "POBox"},
    {"2.5.4.20", "Phone"},
    {"2.5.4.24", "X21Address"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.1", "E"},
    {"1.2.840.113549.1.9.2", "UnstructuredName"},
    {"1.2.840.113549.1.9.8", "UnstructuredAddress"},
    {"0.9.2342.19200300.100.1.25", "DC"},
};

constexpr OidText kSignatureAlgorithms[] = {
    {"1.2.840.113549.1.1.2", "md2WithRSAEncryption"},
    {"1.2.840.113549.1.1.3", "md4WithRSAEncryption"},
    {"1.2.840.113549.1.1.4", "md5WithRSAEncryption"},
    {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
};

// OBJ_obj2txt returns the full length even when it truncates. If that length does not fit the
// 128-byte buffer, the text is fetched again into a buffer of length + 1 bytes (130 gives 131) and
// the terminator is cut off.
std::string oidText(const ASN1_OBJECT* object) {
  char text[128];
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  if (length <= 0) return {};
  if (static_cast<std::size_t>(length) < sizeof text) return std::string(text, static_cast<std::size_t>(length));
  std::string big(static_cast<std::size_t>(length) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), object, 1);
  big.resize(static_cast<std::size_t>(length));
  return big;
}

// Linear scan that compares the dotted identifier with each entry. Returns nullptr when no entry
// matches, so each caller picks its own fallback.
template <std::size_t N>
const char* lookup(const OidText (&table)[N], const std::string& oid) {
  for (const auto& entry : table) {
    if (oid == entry.oid) return entry.text;
  }
  return nullptr;
}

std::string hexText(const unsigned char* bytes, std::size_t length) { return lowerHex({bytes, length}); }

std::string attributeKey(const ASN1_OBJECT* type) {
  const std::string oid = oidText(type);
  const char* key = lookup(kNameKeys, oid);
  // Unknown attribute types are written as "OID." followed by the dotted identifier, for example
  // "OID.2.5.4.99".
  return key != nullptr ? key : "OID." + oid;
}

std::string attributeValue(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  // The converted text is allocated by OpenSSL. owned takes the pointer so the buffer goes with
  // the scope on both return paths.
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  const OpenSslBytes owned(utf8);
  if (length >= 0) return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  // Not a string type: its bytes as hex.
  return hexText(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
}

bool needsQuotes(const std::string& value) {
  // Text that is empty, or starts or ends with a space, is quoted, as is text that holds any of
  // the listed separator characters.
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return true;
  return value.find_first_of(",+=\"\n<>#;") != std::string::npos;
}

// Quoted with double quotes (inner ones doubled) where the X.500 text needs it.
std::string quotedValue(const std::string& value) {
  // Inner quotes are doubled: a"b becomes "a""b". nameText later turns that into 'a''b'.
  if (!needsQuotes(value)) return value;
  std::string quoted = "\"";
  for (char c : value) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

std::string dateText(const ASN1_TIME* time) {
  std::tm when{};
  checkOpenSsl(ASN1_TIME_to_tm(time, &when) == 1, "读取证书有效期");
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. Only the date is kept,
  // not the time of day.
  std::snprintf(text, sizeof text, "%4d-%02d-%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
  return text;
}

}  // namespace

Certificate::Certificate(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  // d2i_X509 takes a long length. A larger span is rejected before the cast could make the length
  // wrong.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw Failure::platform("证书解码失败：证书过长");
  x509_.reset(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  checkOpenSsl(x509_ != nullptr, "证书解码");
}

EVP_PKEY* Certificate::publicKey() const {
  // The get0 call returns the key without taking a reference, so the certificate keeps ownership.
  EVP_PKEY* key = X509_get0_pubkey(x509_.get());
  checkOpenSsl(key != nullptr, "导入证书公钥");
  return key;
}

std::size_t Certificate::modulusBytes() const {
  EVP_PKEY* key = publicKey();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw Failure::platform("导入证书公钥失败：证书的公钥不是 RSA 密钥");
  // For an RSA key EVP_PKEY_get_size is the modulus length in bytes: a 2048-bit key gives 256.
  const int size = EVP_PKEY_get_size(key);
  checkOpenSsl(size > 0, "读取 RSA 密钥长度");
  return static_cast<std::size_t>(size);
}

// X509_get_version counts from zero, so the stored value 2 becomes "V3".
std::string Certificate::versionText() const { return "V" + std::to_string(X509_get_version(x509_.get()) + 1); }

std::string Certificate::serialText() const {
  // The DER content bytes (two's complement, as the certificate holds them):
  // the encoding without its tag and length.
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(x509_.get()), &der);
  const OpenSslBytes owned(der);
  checkOpenSsl(length > 0, "读取证书序列号");
  const unsigned char* cursor = der;
  long contentLength = 0;
  int tag = 0, tagClass = 0;
  // ASN1_get_object moves cursor past the tag and length and sets contentLength. Bit 0x80 of its
  // result marks a header that does not parse.
  const int info = ASN1_get_object(&cursor, &contentLength, &tag, &tagClass, length);
  checkOpenSsl((info & 0x80) == 0, "读取证书序列号");
  std::string text = hexText(cursor, static_cast<std::size_t>(contentLength));
  // DER adds a 00 byte when the top bit of the first content byte is set. For serial 0x80 the
  // content is 00 80, so "0080" becomes "80".
  if (text.starts_with("00")) text.erase(0, 2);
  return text;
}

std::string Certificate::signatureAlgorithmOid() const {
  const ASN1_OBJECT* object = nullptr;
  // The identifier is read from the algorithm inside the signed body, not from the outer signature
  // field.
  X509_ALGOR_get0(&object, nullptr, nullptr, X509_get0_tbs_sigalg(x509_.get()));
  return object != nullptr ? oidText(object) : std::string();
}

std::string Certificate::signatureAlgorithmName() const {
  const char* name = lookup(kSignatureAlgorithms, signatureAlgorithmOid());
  return name != nullptr ? name : "unknown";
}

std::string Certificate::issuerText() const { return nameText(X509_get_issuer_name(x509_.get())); }
std::string Certificate::subjectText() const { return nameText(X509_get_subject_name(x509_.get())); }
std::string Certificate::notBeforeDate() const { return dateText(X509_get0_notBefore(x509_.get())); }
std::string Certificate::notAfterDate() const { return dateText(X509_get0_notAfter(x509_.get())); }

std::string Certificate::publicKeyHex() const {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509_.get());
  checkOpenSsl(bits != nullptr, "读取证书公钥");
  return hexText(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)));
}

std::optional<std::vector<std::uint8_t>> Certificate::extensionValue(std::string_view oid) const {
  const int count = X509_get_ext_count(x509_.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509_.get(), i);
    // An empty oid matches every extension, so the first one is returned. With no extensions the
    // loop does not run and nothing is returned.
    if (!oid.empty() && oidText(X509_EXTENSION_get_object(extension)) != oid) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    return std::vector<std::uint8_t>(bytes, bytes + ASN1_STRING_length(value));
  }
  return std::nullopt;
}

bool Certificate::isSignedBy(const Certificate& issuer) const {
  EVP_PKEY* key = X509_get0_pubkey(issuer.x509_.get());
  const bool verified = key != nullptr && X509_verify(x509_.get(), key) == 1;
  // The error queue keeps nothing from this check for a later OpenSSL failure report to pick up.
  ERR_clear_error();  // a signature that does not verify is an answer, not a failure
  return verified;
}

std::string nameText(const X509_NAME* name) {
  std::string text;
  int previousSet = -1;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // Entries of one multi-valued RDN share a set index and are joined with " + ". A new set index
    // starts a ", " separator.
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) text += set == previousSet ? " + " : ", ";
    previousSet = set;
    text += attributeKey(X509_NAME_ENTRY_get_object(entry));
    text += '=';
    text += quotedValue(attributeValue(X509_NAME_ENTRY_get_data(entry)));
  }
  // Name texts of this module quote with single quotes.
  for (char& c : text) {
    if (c == '"') c = '\'';
  }
  return text;
}

std::string commonNamePart(std::string_view nameText) {
  // Only the first "CN=" counts. For "C=CN, O=Unit, CN=Name" the result is "Name", since "CN,"
  // does not match.
  const auto start = nameText.find("CN=");
  if (start == std::string_view::npos) return std::string(nameText);
  const auto from = start + 3;
  const auto end = nameText.find(',', from);
  return std::string(nameText.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

}  // namespace vz::crypto
