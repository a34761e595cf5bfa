// Data envelopes from outside bytes: parsed, and when they parse, opened in
// place with a shared key (the ciphertext span, the trailer and the move of
// the plaintext must stay inside the buffer).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/core/envelope.h"
#include "crypto/core/failure.h"

using namespace vz::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kKey[SessionKey::kSize] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                                        'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'};
  static const SessionKey key{std::span<const std::uint8_t, SessionKey::kSize>(kKey)};
  std::vector<std::uint8_t> buffer(data, data + size);
  try {
    const DataEnvelope envelope = parseDataEnvelope(buffer);
    const SessionKey sessionKey = envelopeSessionKey(envelope.trailer, envelope.keyOrder, &key,
                                                     [](std::span<const std::uint8_t>) -> std::unique_ptr<PrivateKey> {
                                                       throw Failure(Code::CertificateNotFound);
                                                     });
    const std::uint64_t plain = openDataInPlace(buffer, envelope, sessionKey, nullptr);
    if (plain > buffer.size()) __builtin_trap();
  } catch (const Failure&) {
  }
  return 0;
}
