// ORVEncryptData, ORVDecryptData, ORVEncryptFile, ORVDecryptFile.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "crypto/Pellix.h"
#include "crypto/core/envelope.h"
#include "crypto/core/file_io.h"
#include "crypto/key_lookup.h"
#include "crypto/module_state.h"
#include "crypto/progress_job.h"

using namespace vz::pellix;
using vz::crypto::Code;
using vz::crypto::SessionKey;

namespace {

// The key arguments shared by the four exports: a certificate (encryption
// only) needs a length, a key must have 24 bytes.
void checkKeyArguments(const unsigned char* certificate, std::uint32_t certificateLength, const unsigned char* key,
                       std::uint32_t keyLength) {
  // A null pointer skips its check, so a length beside a null certificate or key is ignored.
  if (certificate != nullptr) require(certificateLength > 0);
  if (key != nullptr) require(keyLength == SessionKey::kSize);
}

// With a null key a fresh key from SessionKey::generate is used for this one envelope.
SessionKey encryptionKey(const unsigned char* key) {
  auto shared = sharedKey(key);
  return shared ? *shared : SessionKey::generate();
}

std::span<const std::uint8_t> certificateOf(const unsigned char* certificate, std::uint32_t length) {
  if (certificate == nullptr) return {};
  // Called before anything is wrapped or created, so an oversize certificate fails with no target
  // file and no data touched.
  if (length > vz::crypto::kMaxEnvelopeCertificate) fail(Code::CertificateTooLong);
  return {certificate, length};
}

bool exists(const char* path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; an error from it
  // yields false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The empty target of a file operation, made here so that no other file is
// overwritten (TargetExists when one appeared meanwhile).
void createEmptyTarget(const char* path) {
  // With O_EXCL a symlink at the path also fails rather than being followed; fd closes at scope
  // end, leaving an empty file behind.
  vz::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) fail(errno == EEXIST ? Code::TargetExists : Code::FileError);
}

vz::UniqueFd openTargetForWriting(const char* path) {
  // Without O_CREAT a target removed meanwhile fails with FileError, and O_NOFOLLOW refuses a
  // symlink put in its place.
  vz::UniqueFd fd(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) fail(Code::FileError);
  return fd;
}

// Runs a file transfer; the target goes when it fails or is cancelled.
void transferOrRemoveTarget(const char* target, std::uint64_t total, const JobWork& work) {
  // catch (...) also catches a cancel thrown through the StepSink; rethrowing keeps guarded's
  // message handling.
  try {
    runProgressJob(total, work);
  } catch (...) {
    ::unlink(target);
    throw;
  }
}

}  // namespace

// Seals the plaintext in place: *length holds the plain length on entry and the envelope length on
// return, and capacity bounds how far the envelope may grow within data.
void ORVEncryptData(unsigned char* data, std::uint64_t* length, std::uint64_t capacity,
                    const unsigned char* certificate, std::uint32_t certificateLength, const unsigned char* key,
                    std::uint32_t keyLength) {
  guarded([&] {
    require(data != nullptr && length != nullptr && *length > 0);
    checkKeyArguments(certificate, certificateLength, key, keyLength);
    // At least one of certificate and key is needed; with both, the caller's key is the one
    // wrapped for the certificate.
    require(certificate != nullptr || key != nullptr);
    const SessionKey sessionKey = encryptionKey(key);
    const auto recipientCertificate = certificateOf(certificate, certificateLength);
    const std::uint64_t plainLength = *length;
    // Wrapped before the capacity check: the wrap gives the wrapped key's
    // length, and the certificate is decoded once.
    std::optional<vz::crypto::EnvelopeRecipient> recipient;
    if (certificate) recipient = vz::crypto::wrapSessionKey(recipientCertificate, sessionKey);
    const auto needed = vz::crypto::dataEnvelopeCapacity(
        plainLength, recipient ? std::optional(recipient->certificate.size()) : std::nullopt,
        recipient ? recipient->wrappedKey.size() : 0);
    // An empty result from dataEnvelopeCapacity fails like a too-small capacity, and data is still
    // unchanged at this point.
    if (!needed || *needed > capacity) fail(Code::ResultTooLong);

    std::uint64_t envelopeLength = 0;
    // *length is assigned only after the job returns, so a cancel leaves it at the plain length.
    runProgressJob(plainLength, [&](vz::crypto::StepSink& steps) {
      envelopeLength = vz::crypto::sealDataInPlace({data, static_cast<std::size_t>(capacity)}, plainLength, sessionKey,
                                                   recipient ? &*recipient : nullptr, &steps);
    });
    *length = envelopeLength;
  });
}

// Opens a data envelope in place and sets *length to the plaintext length; envelopeSessionKey gets
// the caller's key, if any, and privateKeyForCertificate along with the envelope's trailer and key
// order.
void ORVDecryptData(unsigned char* data, std::uint64_t* length, const unsigned char* key, std::uint32_t keyLength) {
  guarded([&] {
    require(data != nullptr && length != nullptr && *length > 0);
    checkKeyArguments(nullptr, 0, key, keyLength);
    // Parsed before any key lookup, so a malformed envelope fails before a PIN can be asked.
    const auto envelope = vz::crypto::parseDataEnvelope({data, static_cast<std::size_t>(*length)});
    const auto shared = sharedKey(key);
    const SessionKey sessionKey = vz::crypto::envelopeSessionKey(envelope.trailer, envelope.keyOrder,
                                                                 shared ? &*shared : nullptr, privateKeyForCertificate);
    std::uint64_t plainLength = 0;
    runProgressJob(envelope.cipherLength, [&](vz::crypto::StepSink& steps) {
      plainLength = vz::crypto::openDataInPlace({data, static_cast<std::size_t>(*length)}, envelope, sessionKey, &steps);
    });
    *length = plainLength;
  });
}

// Writes an envelope of sourcePath to a new targetPath and records the source's file name in it.
// The source is opened and the target's absence checked before the target is created, so those
// failures leave no file; failures inside the job remove it.
void ORVEncryptFile(const char* sourcePath, const char* targetPath, const unsigned char* certificate,
                    std::uint32_t certificateLength, const unsigned char* key, std::uint32_t keyLength) {
  guarded([&] {
    require(sourcePath != nullptr && targetPath != nullptr);
    checkKeyArguments(certificate, certificateLength, key, keyLength);
    require(certificate != nullptr || key != nullptr);
    vz::UniqueFd source = vz::crypto::openForReading(sourcePath);
    if (!source) fail(Code::FileError);
    if (exists(targetPath)) fail(Code::TargetExists);
    const auto recipientCertificate = certificateOf(certificate, certificateLength);
    createEmptyTarget(targetPath);
    const SessionKey sessionKey = encryptionKey(key);
    const std::string name = recordedFileName(sourcePath);
    const std::uint64_t plainLength = vz::crypto::fileSize(source.get());
    // The key is wrapped inside the job, so a wrap failure also removes the target.
    transferOrRemoveTarget(targetPath, plainLength, [&](vz::crypto::StepSink& steps) {
      std::optional<vz::crypto::EnvelopeRecipient> recipient;
      if (certificate) recipient = vz::crypto::wrapSessionKey(recipientCertificate, sessionKey);
      const vz::UniqueFd target = openTargetForWriting(targetPath);
      vz::crypto::sealFile(source.get(), plainLength, {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()},
                           target.get(), sessionKey, recipient ? &*recipient : nullptr, &steps);
    });
  });
}

// Restores the plaintext of an envelope file into a new targetPath, with the same key sources as
// ORVDecryptData.
void ORVDecryptFile(const char* sourcePath, const char* targetPath, const unsigned char* key, std::uint32_t keyLength) {
  guarded([&] {
    require(sourcePath != nullptr && targetPath != nullptr);
    checkKeyArguments(nullptr, 0, key, keyLength);
    // A missing source fails before the target is created; a source that exists but cannot be
    // opened fails after the empty target already exists.
    if (!exists(sourcePath)) fail(Code::FileError);
    if (exists(targetPath)) fail(Code::TargetExists);
    createEmptyTarget(targetPath);
    vz::UniqueFd source = vz::crypto::openForReading(sourcePath);
    if (!source) fail(Code::FileError);
    // A malformed envelope leaves the empty target behind.
    const vz::crypto::FileEnvelope envelope = vz::crypto::readFileEnvelope(source.get());
    const auto shared = sharedKey(key);
    const SessionKey sessionKey = vz::crypto::envelopeSessionKey(envelope.trailer, envelope.header.keyOrder,
                                                                 shared ? &*shared : nullptr, privateKeyForCertificate);
    // Progress counts the envelope's cipher length; a failure or cancel during openFile removes
    // the target.
    transferOrRemoveTarget(targetPath, envelope.header.cipherLength,
                           [&](vz::crypto::StepSink& steps) {
                             const vz::UniqueFd target = openTargetForWriting(targetPath);
                             vz::crypto::openFile(source.get(), envelope.header, target.get(), sessionKey, &steps);
                           });
  });
}
