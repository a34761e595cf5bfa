// What the server trusts and how it checks a signed request: the CA root
// that issues the users' key certificates, the platform certificate that
// applications are encrypted for with its private key, the verification of
// a SIGNVAL over the challenge, and the memory of signatures already used.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/core/certificate.h"
#include "crypto/core/rsa.h"

namespace vz::appserver {

// A request the server turns down; what() is the reason it answers with,
// status the HTTP status of that answer.
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const std::string& reason, int status = 400) : std::runtime_error(reason), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Base64 as the server accepts it from outside: only the standard alphabet,
// "=" padding at the end, whole groups of four. Nothing for anything else.
std::optional<std::vector<std::uint8_t>> decodeStrictBase64(std::string_view text);

struct ServerKeys {
  std::vector<std::uint8_t> caRootDer;
  std::shared_ptr<const crypto::Certificate> caRoot;
  std::vector<std::uint8_t> platformCertDer;
  std::shared_ptr<crypto::PrivateKey> platformKey;
};

// Loads the two certificates from their Base64 texts and the platform's
// private key from a PEM file, and checks that the key belongs to the
// certificate. Throws std::runtime_error with a precise text.
ServerKeys loadServerKeys(std::string_view caRootBase64, std::string_view platformCertBase64,
                          const std::filesystem::path& platformKeyFile);

// What a user's certificate is accepted for.
enum class CertificateUse { Signing, Encryption };

// A DER certificate issued by the CA root, valid now, of an end entity (no
// CA), whose key usage, when it names one, allows the use: a digital
// signature for signing, key or data encipherment for encryption. Throws
// Refusal naming which certificate (its role in the text) and why.
std::shared_ptr<const crypto::Certificate> trustedCertificate(std::span<const std::uint8_t> der, const ServerKeys& keys,
                                                              std::string_view role, CertificateUse use);

// The signing time of a sign result: "%Y-%m-%d %H:%M:%S" in the server's
// local time, optionally followed by "." and up to nine digits (so that one
// key can make several distinct signatures within a second).
std::optional<std::time_t> parseSigningTime(std::string_view text);

struct VerifiedSignature {
  std::vector<std::uint8_t> certificate;  // the signer's, DER
  std::vector<std::uint8_t> signature;    // identifies this use of it
};

// Checks a SIGNVAL and the signed file: the file must be the challenge, and
// SIGNVAL the Base64 of a file sign result over it, signed within maxSkew of now by a certificate that the CA root
// issued and that is valid now. Throws Refusal.
VerifiedSignature verifyChallengeSignature(std::string_view signValue, std::string_view signedFile,
                                           const ServerKeys& keys, std::time_t now, std::chrono::seconds maxSkew);

// Remembers the signatures used on each request address and identity, so
// that a captured request cannot be sent again. The seal manager signs with
// a time of whole seconds, so two of its requests to one address within a
// second carry the same signature: an identical request within repeatGrace
// of its first use is taken as the client's own repeat and answered again
// (whoever sends it learns nothing the first answer did not show). Later
// it is a replay. A use is remembered for as long as its signing time could
// pass the freshness check.
class ReplayGuard {
 public:
  ReplayGuard(std::chrono::seconds maxSkew, std::chrono::seconds repeatGrace, std::size_t capacity = 1'000'000)
      : maxSkew_(maxSkew), repeatGrace_(repeatGrace), capacity_(capacity) {}
  // False for a replay (or, with the memory full of live entries, for
  // anything new, since it could not be recognised again).
  bool admit(std::string_view address, std::string_view identity, std::span<const std::uint8_t> signature,
             std::time_t now);

 private:
  struct Use {
    std::time_t first;
    std::time_t forgetAt;
  };
  void forgetExpired(std::time_t now);

  std::chrono::seconds maxSkew_;
  std::chrono::seconds repeatGrace_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Use> seen_;
  std::time_t nextSweep_ = 0;
};

}  // namespace vz::appserver
