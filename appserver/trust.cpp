/*
 * Checks what the server receives against the keys it trusts. loadServerKeys decodes the two
 * certificates and loads the platform key, and returns them only once a trial decryption shows the
 * key and certificate belong together. trustedCertificate accepts a user certificate only if it
 * decodes, was issued by the CA root, is valid now, is not a CA's, and has a key usage that fits.
 * verifyChallengeSignature runs these steps in order: strict Base64, a size cap, the sign result's
 * form, freshness of its signing time, the signature over the challenge, and finally the signer's
 * certificate. ReplayGuard then decides, under its mutex, whether that signature may be used
 * again.
 */
#include "appserver/trust.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/base64.h"
#include "common/hex.h"
#include "crypto/core/failure.h"
#include "crypto/core/session_key.h"
#include "crypto/core/sha1.h"
#include "crypto/core/sign_result.h"
#include "seals/protocol/server_protocol.h"

namespace vz::appserver {
namespace {

// A sign result is at most a few kilobytes (certificate, digest, signature, names).
constexpr std::size_t kMaxSignValueBytes = 8192;

// Only the standard alphabet; "=" is left out, so padding can only be the trailing characters that
// decodeStrictBase64 strips.
bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads n decimal digits at text[at]; nothing when any is not a digit.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t n) {
  // The caller must ensure text has at least at + n characters; parseSigningTime checks the length
  // before it calls this.
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Accepts nothing, or "." followed by one to nine digits: ".5" passes, and ".1234567890" (eleven
// characters) fails.
bool validFraction(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // "A===" counts two padding characters and leaves "A=", whose "=" fails the alphabet check, so
  // any "=" that is not in the last two places is refused.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  const std::string_view letters = text.substr(0, text.size() - padding);
  if (!std::all_of(letters.begin(), letters.end(), isBase64Letter)) return std::nullopt;
  // The whole text goes to the decoder, padding included; the checks above have already made it
  // strict.
  return base64::decode(text, base64::ZeroEnds::Anywhere);
}

namespace {

// Whether the private key opens what the certificate's public key wraps.
bool keyBelongsTo(crypto::PrivateKey& key, const crypto::Certificate& certificate) {
  // Wraps a fresh random session key with the certificate's public key and unwraps it with the
  // private key; any crypto failure counts as a mismatch.
  try {
    const crypto::SessionKey probe = crypto::SessionKey::generate();
    const std::vector<std::uint8_t> unwrapped = key.decrypt(crypto::rsaEncrypt(certificate, probe.bytes()));
    return std::equal(unwrapped.begin(), unwrapped.end(), probe.bytes().begin(), probe.bytes().end());
  } catch (const crypto::Failure&) {
    return false;
  }
}

}  // namespace

ServerKeys loadServerKeys(std::string_view caRootBase64, std::string_view platformCertBase64,
                          const std::filesystem::path& platformKeyFile) {
  std::optional<std::vector<std::uint8_t>> caRoot = decodeStrictBase64(caRootBase64);
  std::optional<std::vector<std::uint8_t>> platform = decodeStrictBase64(platformCertBase64);
  // An empty text decodes to no bytes, and that is refused too.
  if (!caRoot || caRoot->empty()) throw std::runtime_error("the CA root certificate is not a Base64 text");
  if (!platform || platform->empty()) throw std::runtime_error("the platform certificate is not a Base64 text");
  ServerKeys keys;
  std::optional<crypto::Certificate> platformCert;
  try {
    keys.caRoot = std::make_shared<const crypto::Certificate>(*caRoot);
    platformCert.emplace(*platform);
    keys.platformKey = std::make_shared<crypto::KeyFilePrivateKey>(platformKeyFile);
  } catch (const crypto::Failure& e) {
    throw std::runtime_error(std::string("the server's keys cannot be used: ") + e.what());
  }
  // The DER bytes are stored in keys only after this match, so the function never returns a
  // mismatched pair.
  if (!keyBelongsTo(*keys.platformKey, *platformCert)) {
    throw std::runtime_error("the platform private key " + platformKeyFile.string() +
                             " does not belong to the platform certificate");
  }
  keys.caRootDer = std::move(*caRoot);
  keys.platformCertDer = std::move(*platform);
  return keys;
}

std::shared_ptr<const crypto::Certificate> trustedCertificate(std::span<const std::uint8_t> der, const ServerKeys& keys,
                                                              std::string_view role, CertificateUse use) {
  std::shared_ptr<const crypto::Certificate> certificate;
  try {
    certificate = std::make_shared<const crypto::Certificate>(der);
  } catch (const crypto::Failure& e) {
    // A certificate that does not decode gets the default status 400; every later refusal here is
    // 403.
    throw Refusal("the " + std::string(role) + " certificate does not decode: " + e.what());
  }
  if (!certificate->isSignedBy(*keys.caRoot)) {
    throw Refusal("the " + std::string(role) + " certificate is not issued by the CA root", 403);
  }
  X509* x509 = certificate->x509();
  // X509_cmp_current_time returns 0 on error, so a time that cannot be compared is refused too,
  // here and for notAfter.
  if (X509_cmp_current_time(X509_get0_notBefore(x509)) >= 0) {
    throw Refusal("the " + std::string(role) + " certificate is not valid yet", 403);
  }
  if (X509_cmp_current_time(X509_get0_notAfter(x509)) <= 0) {
    throw Refusal("the " + std::string(role) + " certificate has expired", 403);
  }
  // A CA's certificate (basic constraints, certificate signing, or an old
  // self-signed root) is no user's, even when the CA root issued it.
  if (X509_check_ca(x509) != 0) {
    throw Refusal("the " + std::string(role) + " certificate is a CA certificate, not a user's", 403);
  }
  const std::uint32_t usage = X509_get_key_usage(x509);  // all bits when it names none
  // For encryption, either key encipherment or data encipherment is enough.
  const bool fits = use == CertificateUse::Signing ? (usage & KU_DIGITAL_SIGNATURE) != 0
                                                   : (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
  if (!fits) {
    throw Refusal("the key usage of the " + std::string(role) + " certificate does not allow " +
                      (use == CertificateUse::Signing ? "digital signatures" : "key or data encipherment"),
                  403);
  }
  return certificate;
}

std::optional<std::time_t> parseSigningTime(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  // The first 19 characters must follow the shape, and anything after them must be a valid
  // fraction.
  if (text.size() < kShape.size() || !validFraction(text.substr(kShape.size()))) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // A '0' in the shape marks a digit position, which digitsAt checks; every other position must
    // hold that exact separator.
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  const auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // -1 lets mktime decide whether daylight saving applies in local time.
  parts.tm_isdst = -1;
  std::tm normalised = parts;
  const std::time_t t = std::mktime(&normalised);
  // mktime moves 30 February on to March: such a text is no time.
  if (t == -1 || normalised.tm_mday != parts.tm_mday || normalised.tm_mon != parts.tm_mon ||
      normalised.tm_min != parts.tm_min || normalised.tm_sec != parts.tm_sec) {
    return std::nullopt;
  }
  return t;
}

VerifiedSignature verifyChallengeSignature(std::string_view signValue, std::string_view signedFile,
                                           const ServerKeys& keys, std::time_t now, std::chrono::seconds maxSkew) {
  // The signed file must equal the challenge byte for byte.
  if (signedFile != protocol::kChallengeContent) throw Refusal("the signed file is not the challenge");
  const std::optional<std::vector<std::uint8_t>> record = decodeStrictBase64(signValue);
  if (!record || record->empty()) throw Refusal("SIGNVAL is not a Base64 text");
  // The cap applies to the decoded bytes, before any parsing.
  if (record->size() > kMaxSignValueBytes) throw Refusal("SIGNVAL is too long");
  crypto::SignResult parsed;
  try {
    parsed = crypto::parseSignResult(*record, {crypto::kFileSignResult});
    crypto::checkSignResultEnd(parsed);
  } catch (const crypto::Failure& e) {
    throw Refusal(std::string("SIGNVAL is not a file sign result: ") + e.what());
  }
  const std::string_view time(reinterpret_cast<const char*>(parsed.time.data()), parsed.time.size());
  const std::optional<std::time_t> signedAt = parseSigningTime(time);
  if (!signedAt) throw Refusal("the signing time is not a time: " + std::string(time));
  // Skew counts in both directions: with maxSkew 300, a time 301 s before or after now is refused,
  // and the message then shows a negative number for a future time.
  if (std::abs(static_cast<long long>(now - *signedAt)) > maxSkew.count()) {
    throw Refusal("the signature is not fresh: signed at " + std::string(time) + ", " +
                      std::to_string(static_cast<long long>(now - *signedAt)) + " s before the server's time",
                  403);
  }
  try {
    // The digest covers the signed file's bytes followed by the signing time's bytes.
    crypto::verifySignResult(parsed, crypto::sha1Of(bytesOf(signedFile), parsed.time));
  } catch (const crypto::Failure& e) {
    throw Refusal(std::string("the signature does not verify: ") + e.what(), 403);
  }
  // Only the throw matters here; the returned certificate is discarded.
  trustedCertificate(parsed.certificate, keys, "signing", CertificateUse::Signing);
  return {{parsed.certificate.begin(), parsed.certificate.end()}, std::move(parsed.signature)};
}

bool ReplayGuard::admit(std::string_view address, std::string_view identity, std::span<const std::uint8_t> signature,
                        std::time_t now) {
  // Zero bytes separate the fields, so address "ab" with identity "c" gives a different key from
  // "a" with "bc".
  crypto::Sha1 use;
  use.update(bytesOf(address));
  use.update(std::array<std::uint8_t, 1>{0});
  use.update(bytesOf(identity));
  use.update(std::array<std::uint8_t, 1>{0});
  use.update(signature);
  const crypto::Sha1Digest digest = use.finish();
  const std::string key = lowerHex(digest);
  std::lock_guard lock(mutex_);
  forgetExpired(now);
  // A known key is admitted again only within repeatGrace of its first use: with a grace of 1 s
  // and a first use at 100, a repeat is admitted at 101 and refused at 102.
  if (const auto used = seen_.find(key); used != seen_.end()) return now - used->second.first <= repeatGrace_.count();
  // While the map is full, nothing new is admitted, because it could not be remembered.
  if (seen_.size() >= capacity_) return false;
  // A signing time can pass freshness from maxSkew before to maxSkew after now, so with maxSkew
  // 300 the entry is kept until now + 601.
  seen_.emplace(key, Use{now, now + 2 * maxSkew_.count() + 1});
  return true;
}

void ReplayGuard::forgetExpired(std::time_t now) {
  // A sweep runs at most every 10 s, unless the map is full.
  if (now < nextSweep_ && seen_.size() < capacity_) return;
  std::erase_if(seen_, [now](const auto& entry) { return entry.second.forgetAt < now; });
  nextSweep_ = now + 10;
}

}  // namespace vz::appserver
