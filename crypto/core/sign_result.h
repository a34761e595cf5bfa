// The sign result: a self-contained signature record with the signer's
// certificate, the signed digest, the signature, the signing time and, for
// files, the file's name. One definition for writer and readers, used by the
// crypto module and by the application server. Little-endian:
//
//   0    1  type: 2 data, 3 file
//   1    1  form: 0 as written here (digest field present, signature least
//           significant byte first); 1 standard (no digest field, signature
//           most significant byte first); any other: no digest field,
//           signature least significant byte first
//   2    4  certificate length L (at most 4096), then the certificate (DER)
//        4  (form 0) digest length D (at most 50; written: 20), then the digest
//        4  signature length S (at most 400), then the signature
//        2  markers 01 01 (not checked when read)
//        4  (type 3) file-name length N, then the name without directory
//        4  time length T, then the time text, no terminator
//      4+n  (type 2, optional) one trailing field: length n and n bytes
//
// The signed digest is SHA-1(content ‖ time text); the signature is RSA
// PKCS #1 v1.5 over its SHA-1 DigestInfo.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "crypto/core/rsa.h"

namespace vz::crypto {

inline constexpr std::uint8_t kDataSignResult = 2;
inline constexpr std::uint8_t kFileSignResult = 3;
inline constexpr std::uint8_t kWrittenForm = 0;
inline constexpr std::uint8_t kStandardForm = 1;
inline constexpr std::size_t kMaxSignCertificate = 4096;
inline constexpr std::size_t kMaxSignDigest = 50;
inline constexpr std::size_t kMaxSignature = 400;
// The two readers that copy into caller buffers without a capacity refuse
// longer fields as malformed.
inline constexpr std::size_t kMaxSignFileName = 259;
inline constexpr std::size_t kMaxSignTime = 64;

// The signing time text of a new sign result: the local time now as
// "%Y-%m-%d %H:%M:%S" (19 characters).
std::string signingTimeNow();

// What a new sign result holds.
struct SignResultContent {
  std::uint8_t type = kDataSignResult;
  std::span<const std::uint8_t> certificate;
  Sha1Digest digest{};
  std::span<const std::uint8_t> signature;  // most significant byte first, as RSA gives it
  std::span<const std::uint8_t> fileName;   // type 3 only
  std::span<const std::uint8_t> time;
};

// Size of the record writeSignResult() makes.
std::size_t signResultSize(const SignResultContent& content);
// Form 0 with a 20-byte digest and no trailing field. BadArgument when a
// field is beyond its limit.
std::vector<std::uint8_t> writeSignResult(const SignResultContent& content);

// A parsed sign result; the spans point into the parsed bytes.
struct SignResult {
  std::uint8_t type = 0;
  std::uint8_t form = 0;
  std::span<const std::uint8_t> certificate;
  std::span<const std::uint8_t> digest;     // empty when the form has no digest field
  std::vector<std::uint8_t> signature;      // most significant byte first
  std::span<const std::uint8_t> fileName;   // type 3 only
  std::span<const std::uint8_t> time;
  std::span<const std::uint8_t> rest;       // whatever follows the time text
};

// Parses a record of one of the given types: WrongType for another type,
// NoFileName for a file record that ends where its name should begin,
// BadSignResult for a field beyond its limit or past the end.
SignResult parseSignResult(std::span<const std::uint8_t> record, std::initializer_list<std::uint8_t> types);

// A data record may end with one trailing field, a file record with nothing:
// BadSignResult otherwise.
void checkSignResultEnd(const SignResult& record);

// The time text as the time reader hands it out: from a data record (whose
// end rule applies) or a file record; BadSignResult above kMaxSignTime bytes.
std::span<const std::uint8_t> signTimeOf(std::span<const std::uint8_t> record);

// The file name of a file record as the name reader hands it out: UTF-8 when
// the stored bytes are GBK (as the signer writes them), else the bytes as
// they are; BadSignResult when stored or handed-out name exceeds
// kMaxSignFileName bytes.
std::string fileNameOf(std::span<const std::uint8_t> record);

// The record's digest (when it has one) must be the content's digest
// (DigestMismatch), and its signature must verify over the content's digest
// with the record's certificate (a platform Failure).
void verifySignResult(const SignResult& record, const Sha1Digest& contentDigest);

}  // namespace vz::crypto
