// File envelopes from outside bytes, read through a file descriptor as
// ORVDecryptFile reads them: header, trailer, then the content into another
// file. Exactly P bytes may come out.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/unique_fd.h"
#include "crypto/core/envelope.h"
#include "crypto/core/failure.h"
#include "crypto/core/file_io.h"

using namespace vz::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kKey[SessionKey::kSize] = {};
  static const SessionKey key{std::span<const std::uint8_t, SessionKey::kSize>(kKey)};
  vz::UniqueFd source(::memfd_create("envelope", MFD_CLOEXEC));
  vz::UniqueFd target(::memfd_create("plain", MFD_CLOEXEC));
  if (!source || !target) __builtin_trap();
  writeAll(source.get(), data, size);
  try {
    const FileEnvelope envelope = readFileEnvelope(source.get());
    const SessionKey sessionKey = envelopeSessionKey(envelope.trailer, envelope.header.keyOrder, &key,
                                                     [](std::span<const std::uint8_t>) -> std::unique_ptr<PrivateKey> {
                                                       throw Failure(Code::CertificateNotFound);
                                                     });
    openFile(source.get(), envelope.header, target.get(), sessionKey, nullptr);
    if (fileSize(target.get()) != envelope.header.plainLength) __builtin_trap();
  } catch (const Failure&) {
  }
  return 0;
}
