// ORVSignData, ORVSignFile, ORVSignHash, ORVVerifyData, ORVVerifyFile,
// ORVGetSignTimeFromSignResult, ORVGetFileNameFromSignResult.
#include <cstring>

#include "common/base64.h"
#include "crypto/Pellix.h"
#include "crypto/core/file_io.h"
#include "crypto/core/sign_result.h"
#include "crypto/digests.h"
#include "crypto/key_lookup.h"
#include "crypto/module_state.h"
#include "crypto/pin_dialog.h"
#include "crypto/selection.h"
#include "crypto/token_key.h"

using namespace vz::pellix;
using vz::crypto::Code;

namespace {

// No copy is made: the span is valid only while text lives.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The caller's time text, or the local time as "%Y-%m-%d %H:%M:%S".
std::string signingTime(const char* timeText, std::uint32_t timeLength) {
  // A given text is used as is; only checkSignArguments bounds its length.
  if (timeText != nullptr && timeLength > 0) return std::string(timeText, timeLength);
  return vz::crypto::signingTimeNow();
}

void checkSignArguments(const char* timeText, std::uint32_t timeLength, const unsigned char* result,
                        const std::uint32_t* resultLength) {
  // The result buffer must offer at least PELLIX_SIGN_RESULT_CAPACITY bytes before signing starts,
  // and the time length is bounded only when timeText is non-null.
  require(result != nullptr && resultLength != nullptr && *resultLength >= PELLIX_SIGN_RESULT_CAPACITY);
  if (timeText != nullptr) require(timeLength <= PELLIX_MAX_TIME_TEXT);
}

// Signs the digest with the chosen key and writes the sign result.
void signAndWrite(const StoreEntry& signer, std::uint8_t type, const vz::crypto::Sha1Digest& digest,
                  const std::string& time, const std::string& fileName, unsigned char* result,
                  std::uint32_t* resultLength) {
  // askPin is handed to the key, so a PIN may be asked here.
  TokenPrivateKey key(signer, askPin);
  const Bytes signature = key.signSha1(digest);
  const Bytes record =
      vz::crypto::writeSignResult({type, signer.certificate, digest, signature, bytesOf(fileName), bytesOf(time)});
  // The real record size is checked again, since checkSignArguments only bounded the capacity from
  // below.
  if (record.size() > *resultLength) fail(Code::ResultTooLong);
  std::memcpy(result, record.data(), record.size());
  *resultLength = static_cast<std::uint32_t>(record.size());
  // The signer becomes current only after the result was written.
  makeCurrent(signer);
}

void recordSigner(const vz::crypto::SignResult& record) {
  // ORVGetSignCert hands this Base64 text back.
  moduleState().lastSignerCertificate = vz::base64::encode(record.certificate);
}

void requireReadable(const char* path) {
  // The descriptor closes at once; this only fails early with FileError before a key is chosen or
  // a PIN asked.
  if (!vz::crypto::openForReading(path)) fail(Code::FileError);
}

}  // namespace

// The time is hashed as extra bytes with the data, so the same data signed at another time gets
// another digest; the record carries an empty file name.
void ORVSignData(const unsigned char* data, std::uint64_t length, const char* timeText, std::uint32_t timeLength,
                 unsigned char* result, std::uint32_t* resultLength) {
  guarded([&] {
    require(data != nullptr && length > 0);
    checkSignArguments(timeText, timeLength, result, resultLength);
    const std::string time = signingTime(timeText, timeLength);
    // The key is chosen before hashing, so a cancelled choice costs no digest of a large input.
    const StoreEntry signer = chooseSigningKey();
    const auto digest = digestOfData({data, static_cast<std::size_t>(length)}, bytesOf(time));
    signAndWrite(signer, vz::crypto::kDataSignResult, digest, time, {}, result, resultLength);
  });
}

void ORVSignFile(const char* path, const char* timeText, std::uint32_t timeLength, unsigned char* result,
                 std::uint32_t* resultLength) {
  guarded([&] {
    require(path != nullptr);
    checkSignArguments(timeText, timeLength, result, resultLength);
    requireReadable(path);
    const std::string time = signingTime(timeText, timeLength);
    const std::string name = recordedFileName(path);
    const StoreEntry signer = chooseSigningKey();
    // The file is opened again for hashing; requireReadable only tested it.
    const auto digest = digestOfFile(path, bytesOf(time));
    signAndWrite(signer, vz::crypto::kFileSignResult, digest, time, name, result, resultLength);
  });
}

void ORVSignHash(const unsigned char* hash, std::uint32_t hashLength, unsigned char* signature,
                 std::uint32_t* signatureLength) {
  guarded([&] {
    // The hash is a SHA-1 digest: exactly 20 bytes are signed.
    require(hash != nullptr && hashLength == vz::crypto::kSha1Size && signature != nullptr &&
            signatureLength != nullptr && *signatureLength >= PELLIX_SIGNATURE_CAPACITY);
    const StoreEntry signer = chooseSigningKey();
    vz::crypto::Sha1Digest digest{};
    // The caller's bytes become the digest directly, with no time mixed in.
    std::memcpy(digest.data(), hash, digest.size());
    TokenPrivateKey key(signer, askPin);
    const Bytes value = key.signSha1(digest);
    // The actual signature size is checked, not only the PELLIX_SIGNATURE_CAPACITY lower bound.
    if (value.size() > *signatureLength) fail(Code::ResultTooLong);
    std::copy(value.rbegin(), value.rend(), signature);  // least significant byte first
    *signatureLength = static_cast<std::uint32_t>(value.size());
    makeCurrent(signer);
  });
}

void ORVVerifyData(const unsigned char* data, std::uint64_t length, const unsigned char* signResult,
                   std::uint32_t signResultLength) {
  guarded([&] {
    require(data != nullptr && length > 0 && signResult != nullptr && signResultLength > 0);
    // Only data-type records are accepted, and checkSignResultEnd runs before any hashing.
    const auto record = vz::crypto::parseSignResult({signResult, signResultLength}, {vz::crypto::kDataSignResult});
    vz::crypto::checkSignResultEnd(record);
    // Recomputed with the record's time as extra bytes, as ORVSignData built it.
    const auto digest = digestOfData({data, static_cast<std::size_t>(length)}, record.time);
    vz::crypto::verifySignResult(record, digest);
    // Reached only when verification passed, so a failed check keeps the previous signer.
    recordSigner(record);
  });
}

void ORVVerifyFile(const char* path, const unsigned char* signResult, std::uint32_t signResultLength) {
  guarded([&] {
    require(path != nullptr && signResult != nullptr && signResultLength > 0);
    requireReadable(path);
    // Only file-type records are accepted, so a data signature never verifies a file.
    const auto record = vz::crypto::parseSignResult({signResult, signResultLength}, {vz::crypto::kFileSignResult});
    vz::crypto::checkSignResultEnd(record);
    // The recorded file name takes no part in the digest; only the file's bytes and the time do.
    const auto digest = digestOfFile(path, record.time);
    vz::crypto::verifySignResult(record, digest);
    recordSigner(record);
  });
}

void ORVGetSignTimeFromSignResult(const unsigned char* signResult, std::uint32_t signResultLength, char* timeText,
                                  std::uint32_t* timeLength) {
  guarded([&] {
    require(signResult != nullptr && signResultLength > 0 && timeLength != nullptr);
    const auto time = vz::crypto::signTimeOf({signResult, signResultLength});
    // A null timeText asks only for the length; the text is copied without a terminator, and
    // *timeLength excludes one.
    if (timeText != nullptr) std::memcpy(timeText, time.data(), time.size());
    *timeLength = static_cast<std::uint32_t>(time.size());
  });
}

void ORVGetFileNameFromSignResult(const unsigned char* signResult, std::uint32_t signResultLength, char* name) {
  guarded([&] {
    require(signResult != nullptr && signResultLength > 0 && name != nullptr);
    // The name is written with its terminator, size()+1 bytes.
    const std::string text = vz::crypto::fileNameOf({signResult, signResultLength});
    std::memcpy(name, text.c_str(), text.size() + 1);
  });
}
