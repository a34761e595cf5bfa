/*
 * Writes and reads the header's sign-result records through the common byte writer and reader.
 * parseSignResult turns bytes into a SignResult whose spans point into the input, throwing module
 * Failures. checkSignResultEnd, signTimeOf and fileNameOf then apply the end rule and the length
 * limits each reader needs. verifySignResult checks a parsed record against a content digest.
 * Writing uses form 0 only and reverses the signature, which parsing undoes for every form but 1.
 */
#include "crypto/core/sign_result.h"

#include <algorithm>
#include <ctime>

#include "common/byte_io.h"
#include "common/gbk.h"
#include "crypto/core/certificate.h"
#include "crypto/core/failure.h"

namespace vz::crypto {
namespace {

[[noreturn]] void malformed() { throw Failure(Code::BadSignResult); }

std::span<const std::uint8_t> lengthAndBytes(ByteReader& reader, std::size_t limit) {
  const auto length = reader.u32();
  // The limit is checked before bytes() is asked for, so a huge length such as 0xFFFFFFFF is
  // refused at once. A missing length, an over-limit length and a length past the end all give
  // BadSignResult.
  if (!length || *length > limit) malformed();
  const auto bytes = reader.bytes(*length);
  if (!bytes) malformed();
  return *bytes;
}

bool hasDigestField(std::uint8_t form) { return form == kWrittenForm; }
// Only form 1 keeps the signature as stored; every other form value, not just form 0, is reversed.
bool isMostSignificantFirst(std::uint8_t form) { return form == kStandardForm; }

}  // namespace

std::string signingTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, and the 19-character result fits in text[32].
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::size_t signResultSize(const SignResultContent& content) {
  // The size is the 2 type and form bytes, three length-prefixed fields, 2 markers, the time field
  // and, for files, the name field. For example, a 1000-byte certificate, 20-byte digest, 256-byte
  // signature and 19-byte time give 2+4+1000+4+20+4+256+2+4+19 = 1315.
  std::size_t size = 2 + 4 + content.certificate.size() + 4 + content.digest.size() + 4 + content.signature.size() + 2 +
                     4 + content.time.size();
  if (content.type == kFileSignResult) size += 4 + content.fileName.size();
  return size;
}

std::vector<std::uint8_t> writeSignResult(const SignResultContent& content) {
  // These limits match what parseSignResult accepts for the certificate and signature; the time
  // and name only need to fit their u32 lengths.
  if (content.certificate.size() > kMaxSignCertificate || content.signature.size() > kMaxSignature ||
      content.time.size() > UINT32_MAX || content.fileName.size() > UINT32_MAX) {
    throw Failure(Code::BadArgument);
  }
  ByteWriter out;
  out.data().reserve(signResultSize(content));
  out.u8(content.type);
  out.u8(kWrittenForm);
  out.u32(static_cast<std::uint32_t>(content.certificate.size()));
  out.bytes(content.certificate);
  out.u32(static_cast<std::uint32_t>(content.digest.size()));
  out.bytes(content.digest);
  out.u32(static_cast<std::uint32_t>(content.signature.size()));
  // RSA gives the signature most significant byte first; the record stores it reversed.
  const std::vector<std::uint8_t> leastSignificantFirst(content.signature.rbegin(), content.signature.rend());
  out.bytes(leastSignificantFirst);
  // The two marker bytes, which the parser skips without checking.
  out.u8(1);
  out.u8(1);
  if (content.type == kFileSignResult) {
    out.u32(static_cast<std::uint32_t>(content.fileName.size()));
    out.bytes(content.fileName);
  }
  // The name field comes before the time field, in the same order parseSignResult reads them.
  out.u32(static_cast<std::uint32_t>(content.time.size()));
  out.bytes(content.time);
  return out.take();
}

SignResult parseSignResult(std::span<const std::uint8_t> record, std::initializer_list<std::uint8_t> types) {
  ByteReader reader(record);
  SignResult parsed;
  const auto type = reader.u8();
  // A missing type byte is also reported as WrongType, not BadSignResult.
  if (!type || std::find(types.begin(), types.end(), *type) == types.end()) throw Failure(Code::WrongType);
  parsed.type = *type;
  const auto form = reader.u8();
  if (!form) malformed();
  parsed.form = *form;
  parsed.certificate = lengthAndBytes(reader, kMaxSignCertificate);
  if (hasDigestField(parsed.form)) parsed.digest = lengthAndBytes(reader, kMaxSignDigest);
  const auto signature = lengthAndBytes(reader, kMaxSignature);
  if (isMostSignificantFirst(parsed.form)) {
    parsed.signature.assign(signature.begin(), signature.end());
  } else {
    parsed.signature.assign(signature.rbegin(), signature.rend());
  }
  if (!reader.skip(2)) malformed();  // markers
  if (parsed.type == kFileSignResult) {
    // NoFileName covers a record that ends right after the markers or right after the name length.
    // A truncated length or name gives BadSignResult, and the name length has no limit here.
    if (reader.atEnd()) throw Failure(Code::NoFileName);
    const auto nameLength = reader.u32();
    if (!nameLength) malformed();
    if (reader.atEnd()) throw Failure(Code::NoFileName);
    const auto name = reader.bytes(*nameLength);
    if (!name) malformed();
    parsed.fileName = *name;
  }
  // The time is limited only by its u32 length here; signTimeOf applies kMaxSignTime.
  parsed.time = lengthAndBytes(reader, UINT32_MAX);
  // position() is the byte after the time text, so rest is empty when the record ends there.
  parsed.rest = record.subspan(reader.position());
  return parsed;
}

void checkSignResultEnd(const SignResult& record) {
  if (record.rest.empty()) return;
  // For a data record, rest must be one u32 length followed by exactly that many bytes. For
  // example, 03 00 00 00 plus three bytes passes; fewer than four bytes, or any surplus, is
  // malformed.
  if (record.type == kFileSignResult) malformed();
  ByteReader reader(record.rest);
  const auto length = reader.u32();
  if (!length || *length != reader.remaining()) malformed();
}

std::span<const std::uint8_t> signTimeOf(std::span<const std::uint8_t> record) {
  const SignResult parsed = parseSignResult(record, {kFileSignResult, kDataSignResult});
  // Only data records get the end rule here, so a file record with trailing bytes still yields its
  // time.
  if (parsed.type == kDataSignResult) checkSignResultEnd(parsed);
  if (parsed.time.size() > kMaxSignTime) malformed();
  return parsed.time;
}

std::string fileNameOf(std::span<const std::uint8_t> record) {
  const SignResult parsed = parseSignResult(record, {kFileSignResult});
  const std::string_view stored(reinterpret_cast<const char*>(parsed.fileName.data()), parsed.fileName.size());
  // The stored bytes are checked here and the UTF-8 result after conversion, since GBK's two-byte
  // characters become three UTF-8 bytes. For example, 100 Chinese characters are 200 stored bytes
  // but 300 converted, and are refused.
  if (stored.size() > kMaxSignFileName) malformed();
  // When conversion gives no result, the stored bytes are handed out unchanged.
  std::string name = gbkToUtf8(stored).value_or(std::string(stored));
  if (name.size() > kMaxSignFileName) malformed();
  return name;
}

void verifySignResult(const SignResult& record, const Sha1Digest& contentDigest) {
  // A record with no digest field skips the comparison. The four-iterator std::equal also fails on
  // a length other than 20.
  if (!record.digest.empty() &&
      !std::equal(record.digest.begin(), record.digest.end(), contentDigest.begin(), contentDigest.end())) {
    throw Failure(Code::DigestMismatch);
  }
  const Certificate signer(record.certificate);
  // The signature is checked over contentDigest rather than the stored digest, using the
  // certificate carried in the record.
  verifySha1Signature(signer, contentDigest, record.signature);
}

}  // namespace vz::crypto
