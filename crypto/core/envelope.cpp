/*
 * Reads, checks, seals and opens the data and file envelopes described in envelope.h. Readers
 * first parse and bound-check the header and trailer with ByteReader; only then does
 * envelopeSessionKey yield the 3DES key, either shared or unwrapped by the recipient's private
 * key. Sealing and opening run Des3Ecb over the content in steps of kEnvelopeStep and report each
 * step to the StepSink. Data envelopes are rewritten inside one buffer. File envelopes stream
 * between descriptors, and sealFile patches the ciphertext length field after the content is
 * written. Stack buffers that hold plaintext are wiped when they go out of scope.
 */
#include "crypto/core/envelope.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/byte_io.h"
#include "crypto/core/des3.h"
#include "crypto/core/failure.h"
#include "crypto/core/file_io.h"

namespace vz::crypto {
namespace {

// Every format error leaves through this single throw of a Failure carrying the given code.
[[noreturn]] void fail(Code code) { throw Failure(code); }

template <typename T>
T need(std::optional<T> value, Code code) {
  if (!value) fail(code);
  return *value;
}

// P and E as they follow the type, byte order (and name) of either envelope.
void readLengths(ByteReader& reader, std::uint64_t* plainLength, std::uint64_t* cipherLength) {
  *plainLength = need(reader.u64(), Code::BadCiphertextLength);
  *cipherLength = need(reader.u64(), Code::BadCiphertextLength);
  // Only E is checked for block alignment here; whether P fits in E is checked separately once E
  // is known to be present.
  if (*cipherLength % kDesBlock != 0) fail(Code::BadCiphertextLength);
}

// The ciphertext must hold the plaintext: E = P rounded up.
void checkPlainFits(std::uint64_t plainLength, std::uint64_t cipherLength) {
  // Only the upper bound is enforced: an E larger than P rounded up still passes.
  if (plainLength > cipherLength) fail(Code::BadCiphertextLength);
}

std::vector<std::uint8_t> reversed(std::span<const std::uint8_t> bytes) { return {bytes.rbegin(), bytes.rend()}; }

// A stack buffer for plaintext pieces, wiped when it goes out of scope.
template <std::size_t N>
struct WipedBuffer {
  std::array<std::uint8_t, N> bytes{};
  // The destructor also runs during stack unwinding, so plaintext is wiped when a step throws.
  ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// ---- readers ------------------------------------------------------------

EnvelopeTrailer parseEnvelopeTrailer(std::span<const std::uint8_t> trailer) {
  ByteReader reader(trailer);
  // The marker byte is read only to step over it; its value is not compared.
  need(reader.u8(), Code::BadEnvelope);  // marker
  const std::uint8_t flag = need(reader.u8(), Code::BadEnvelope);
  EnvelopeTrailer parsed;
  // Any flag other than 1 means no recipient, and whatever follows is ignored.
  if (flag != kRecipientFlag) return parsed;
  const std::uint32_t certificateLength = need(reader.u32(), Code::BadEnvelope);
  // The limits are checked before reading, so an oversized length fails with BadEnvelope instead
  // of reaching the byte read.
  if (certificateLength > kMaxEnvelopeCertificate) fail(Code::BadEnvelope);
  const auto certificate = need(reader.bytes(certificateLength), Code::BadEnvelope);
  const std::uint32_t keyLength = need(reader.u32(), Code::BadEnvelope);
  if (keyLength > kMaxWrappedKey) fail(Code::BadEnvelope);
  const auto wrappedKey = need(reader.bytes(keyLength), Code::BadEnvelope);
  parsed.recipient = EnvelopeRecipient{{certificate.begin(), certificate.end()}, {wrappedKey.begin(), wrappedKey.end()}};
  return parsed;
}

DataEnvelope parseDataEnvelope(std::span<const std::uint8_t> envelope) {
  ByteReader reader(envelope);
  if (need(reader.u8(), Code::WrongType) != kDataEnvelopeType) fail(Code::WrongType);
  DataEnvelope parsed;
  parsed.keyOrder = need(reader.u8(), Code::BadCiphertextLength);
  readLengths(reader, &parsed.plainLength, &parsed.cipherLength);
  // Skipping E bytes fails when the span holds fewer than E, which proves the ciphertext is
  // present before the trailer is located.
  if (!reader.skip(parsed.cipherLength)) fail(Code::BadCiphertextLength);
  checkPlainFits(parsed.plainLength, parsed.cipherLength);
  parsed.trailer = parseEnvelopeTrailer(envelope.subspan(reader.position()));
  return parsed;
}

FileEnvelopeHeader parseFileEnvelopeHeader(std::span<const std::uint8_t> start, std::uint64_t fileSize) {
  ByteReader reader(start);
  if (need(reader.u8(), Code::WrongType) != kFileEnvelopeType) fail(Code::WrongType);
  FileEnvelopeHeader header;
  header.keyOrder = need(reader.u8(), Code::BadEnvelope);
  const std::uint32_t nameLength = need(reader.u32(), Code::BadEnvelope);
  if (nameLength > kMaxEnvelopeName) fail(Code::BadEnvelope);
  const auto name = need(reader.bytes(nameLength), Code::BadEnvelope);
  header.name.assign(name.begin(), name.end());
  readLengths(reader, &header.plainLength, &header.cipherLength);
  const std::uint64_t cipherOffset = header.cipherOffset();
  // The first test keeps the subtraction in the second from wrapping. With N = 4, cipherOffset is
  // 26, so E = 16 needs a file of at least 42 bytes.
  if (fileSize < cipherOffset || header.cipherLength > fileSize - cipherOffset) fail(Code::BadCiphertextLength);
  checkPlainFits(header.plainLength, header.cipherLength);
  return header;
}

FileEnvelope readFileEnvelope(int fd) {
  const std::uint64_t size = fileSize(fd);
  std::array<std::uint8_t, kFileEnvelopeFixedHeaderSize + kMaxEnvelopeName> start{};
  // A short file gives a short start; parseFileEnvelopeHeader then fails on the missing fields
  // instead of this read running past the end.
  const std::size_t startLength = static_cast<std::size_t>(std::min<std::uint64_t>(size, start.size()));
  readExactlyAt(fd, 0, start.data(), startLength);
  FileEnvelope envelope;
  envelope.header = parseFileEnvelopeHeader({start.data(), startLength}, size);
  // Bytes after the longest possible trailer are never read.
  const std::uint64_t trailerOffset = envelope.header.trailerOffset();
  // size - trailerOffset does not wrap, because the header check already proved that E fits behind
  // cipherOffset within the file.
  std::vector<std::uint8_t> trailer(static_cast<std::size_t>(std::min<std::uint64_t>(size - trailerOffset, kMaxTrailerSize)));
  readExactlyAt(fd, trailerOffset, trailer.data(), trailer.size());
  envelope.trailer = parseEnvelopeTrailer(trailer);
  return envelope;
}

// ---- the session key ----------------------------------------------------

SessionKey envelopeSessionKey(const EnvelopeTrailer& trailer, std::uint8_t keyOrder, const SessionKey* sharedKey,
                              const PrivateKeyFinder& findKey) {
  if (!trailer.recipient) {
    // Without a recipient block the envelope names no key, so the caller's shared key is required.
    if (sharedKey == nullptr) fail(Code::MissingKey);
    return *sharedKey;
  }
  const auto privateKey = findKey(trailer.recipient->certificate);
  const auto& stored = trailer.recipient->wrappedKey;
  // RSA works most significant byte first; this module stores the reverse.
  const std::vector<std::uint8_t> wrapped =
      keyOrder == kKeyMostSignificantFirst ? stored : reversed(stored);
  std::vector<std::uint8_t> plain = privateKey->decrypt(wrapped);
  // Only the first SessionKey::kSize bytes of the decrypted block form the key; a shorter result
  // is rejected.
  const bool fits = plain.size() >= SessionKey::kSize;
  std::optional<SessionKey> key;
  if (fits) key.emplace(std::span<const std::uint8_t, SessionKey::kSize>(plain.data(), SessionKey::kSize));
  // The decrypted bytes are wiped before a possible throw, so they do not outlive this call on
  // either path.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!fits) fail(Code::BadEnvelope);
  return *key;
}

// ---- writers ------------------------------------------------------------

EnvelopeRecipient wrapSessionKey(std::span<const std::uint8_t> certificate, const SessionKey& key) {
  if (certificate.size() > kMaxEnvelopeCertificate) fail(Code::CertificateTooLong);
  const Certificate decoded(certificate);
  const auto wrapped = rsaEncrypt(decoded, key.bytes());
  if (wrapped.size() > kMaxWrappedKey) throw Failure::platform("用证书公钥加密会话密钥失败：证书的密钥超过 8192 位");
  // Stored reversed, matching the kKeyLeastSignificantFirst order that the sealers write into the
  // header.
  return {{certificate.begin(), certificate.end()}, reversed(wrapped)};
}

std::optional<std::uint64_t> dataEnvelopeCapacity(std::uint64_t plainLength, std::optional<std::size_t> certificateLength,
                                                  std::size_t wrappedKeyLength) {
  std::uint64_t capacity = plainLength / kDesBlock * kDesBlock;
  // 28 is 18 header bytes, up to 8 bytes of padding lost by rounding down, and the 2 fixed trailer
  // bytes. With P = 13 this gives 8 + 28 = 36, which equals 18 + 16 + 2.
  std::uint64_t extra = 28;
  if (certificateLength) extra += *certificateLength + wrappedKeyLength + 8;
  if (capacity > UINT64_MAX - extra) return std::nullopt;
  return capacity + extra;
}

std::uint64_t trailerSize(const EnvelopeRecipient* recipient) {
  // The 8 covers the two four-byte lengths, for L and W.
  return 2 + (recipient ? 8 + recipient->certificate.size() + recipient->wrappedKey.size() : 0);
}

void writeTrailer(std::uint8_t* out, const EnvelopeRecipient* recipient) {
  *out++ = kEnvelopeMarker;
  *out++ = recipient ? kRecipientFlag : 0;
  if (!recipient) return;
  putLittle(out, static_cast<std::uint32_t>(recipient->certificate.size()));
  // The length is written at out, and the bytes follow 4 bytes later; out then points just past
  // the certificate.
  out = std::copy(recipient->certificate.begin(), recipient->certificate.end(), out + 4);
  putLittle(out, static_cast<std::uint32_t>(recipient->wrappedKey.size()));
  std::copy(recipient->wrappedKey.begin(), recipient->wrappedKey.end(), out + 4);
}

std::uint64_t sealDataInPlace(std::span<std::uint8_t> buffer, std::uint64_t plainLength, const SessionKey& key,
                              const EnvelopeRecipient* recipient, StepSink* sink) {
  std::uint64_t cipherLength = 0;
  const bool rounded = roundUpToBlock(plainLength, &cipherLength);
  const std::uint64_t envelopeLength = kDataEnvelopeHeaderSize + cipherLength + trailerSize(recipient);
  // A buffer that holds the plaintext but not the whole envelope is rejected before anything is
  // moved.
  if (!rounded || plainLength > buffer.size() || envelopeLength > buffer.size()) fail(Code::ResultTooLong);

  // The plaintext moves behind the header and is encrypted where it lands.
  std::uint8_t* cipher = buffer.data() + kDataEnvelopeHeaderSize;
  // memmove, because source and target overlap when P exceeds 18. The zero fill then pads the last
  // block up to E.
  std::memmove(cipher, buffer.data(), plainLength);
  std::memset(cipher + plainLength, 0, cipherLength - plainLength);
  Des3Ecb des(key, Des3Ecb::Direction::Encrypt);
  for (std::uint64_t done = 0; done < cipherLength; done += kEnvelopeStep) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kEnvelopeStep, cipherLength - done));
    des.apply(cipher + done, step);
    // done is a multiple of 8 below E, and E is P rounded up to 8, so done stays below P. The last
    // step reports only its real plaintext bytes.
    reportStep(sink, std::min<std::uint64_t>(step, plainLength - done));
  }

  buffer[0] = kDataEnvelopeType;
  // New envelopes always store the wrapped key least significant byte first, the order
  // wrapSessionKey produces.
  buffer[1] = kKeyLeastSignificantFirst;
  putLittle(buffer.data() + 2, plainLength);
  putLittle(buffer.data() + 10, cipherLength);
  writeTrailer(cipher + cipherLength, recipient);
  return envelopeLength;
}

std::uint64_t openDataInPlace(std::span<std::uint8_t> envelope, const DataEnvelope& parsed, const SessionKey& key,
                              StepSink* sink) {
  // The envelope.size() - 18 subtraction assumes a span at least as long as the header, as
  // parseDataEnvelope makes sure.
  if (parsed.cipherLength > envelope.size() - kDataEnvelopeHeaderSize) fail(Code::BadCiphertextLength);
  std::uint8_t* cipher = envelope.data() + kDataEnvelopeHeaderSize;
  Des3Ecb des(key, Des3Ecb::Direction::Decrypt);
  for (std::uint64_t done = 0; done < parsed.cipherLength; done += kEnvelopeStep) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kEnvelopeStep, parsed.cipherLength - done));
    des.apply(cipher + done, step);
    reportStep(sink, step);
  }
  checkPlainFits(parsed.plainLength, parsed.cipherLength);
  // P is checked against E before the move, so the copy never reads past the decrypted area.
  std::memmove(envelope.data(), cipher, parsed.plainLength);
  return parsed.plainLength;
}

std::vector<std::uint8_t> sealData(std::span<const std::uint8_t> plaintext, const SessionKey& key,
                                   const EnvelopeRecipient* recipient) {
  std::uint64_t cipherLength = 0;
  if (!roundUpToBlock(plaintext.size(), &cipherLength)) fail(Code::ResultTooLong);
  // Sized exactly to the envelope, since sealDataInPlace needs room only for header, rounded
  // ciphertext and trailer.
  std::vector<std::uint8_t> buffer(kDataEnvelopeHeaderSize + cipherLength + trailerSize(recipient));
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
  sealDataInPlace(buffer, plaintext.size(), key, recipient, nullptr);
  return buffer;
}

void sealFile(int source, std::uint64_t plainLength, std::span<const std::uint8_t> name, int target,
              const SessionKey& key, const EnvelopeRecipient* recipient, StepSink* sink) {
  if (name.size() > kMaxEnvelopeName) fail(Code::BadArgument);
  WipedBuffer<kEnvelopeFileBuffer> wiped;
  auto& buffer = wiped.bytes;
  std::size_t used = 0;
  const auto flush = [&] {
    writeAll(target, buffer.data(), used);
    used = 0;
  };

  // Header, with P standing in for E until the ciphertext is written.
  buffer[used++] = kFileEnvelopeType;
  buffer[used++] = kKeyLeastSignificantFirst;
  putLittle(buffer.data() + used, static_cast<std::uint32_t>(name.size()));
  used += 4;
  // used moves past the name bytes just copied.
  used = static_cast<std::size_t>(std::copy(name.begin(), name.end(), buffer.begin() + used) - buffer.begin());
  putLittle(buffer.data() + used, plainLength);
  putLittle(buffer.data() + used + 8, plainLength);
  used += 16;

  Des3Ecb des(key, Des3Ecb::Direction::Encrypt);
  std::uint64_t cipherLength = 0;
  for (std::uint64_t left = plainLength; left > 0;) {
    // Room for a full step is made before reading. The header (at most 282 bytes) plus one step
    // fits in the 14336-byte buffer, so the first step never forces an early flush.
    if (used + kEnvelopeStep > buffer.size()) flush();
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kEnvelopeStep, left));
    readExactly(source, buffer.data() + used, step);
    // Steps are multiples of 8, so only the last, short step gets zero padding. For example, 5
    // bytes read are padded to 8.
    const std::size_t padded = (step + kDesBlock - 1) / kDesBlock * kDesBlock;
    std::memset(buffer.data() + used + step, 0, padded - step);
    des.apply(buffer.data() + used, padded);
    used += padded;
    cipherLength += padded;
    left -= step;
    reportStep(sink, step);
  }

  // The trailer is at most 5134 bytes and always fits after a flush empties the buffer.
  if (used + trailerSize(recipient) > buffer.size()) flush();
  writeTrailer(buffer.data() + used, recipient);
  used += static_cast<std::size_t>(trailerSize(recipient));
  flush();
  std::uint8_t cipherLengthField[8];
  putLittle(cipherLengthField, cipherLength);
  // Offset 14 + N is the E field of the header. It is rewritten once all ciphertext is on disk and
  // its true length is known.
  writeAllAt(target, kFileEnvelopeFixedHeaderSize - 8 + name.size(), cipherLengthField, sizeof cipherLengthField);
}

void openFile(int source, const FileEnvelopeHeader& header, int target, const SessionKey& key, StepSink* sink) {
  WipedBuffer<kEnvelopeStep> wiped;
  auto& buffer = wiped.bytes;
  Des3Ecb des(key, Des3Ecb::Direction::Decrypt);
  // Reading starts at the ciphertext, since the header and trailer were parsed beforehand by
  // readFileEnvelope.
  if (::lseek(source, static_cast<off_t>(header.cipherOffset()), SEEK_SET) < 0) throw fileFailure("定位文件", errno);
  std::uint64_t plainLeft = header.plainLength;
  for (std::uint64_t left = header.cipherLength; left > 0;) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kEnvelopeStep, left));
    readExactly(source, buffer.data(), step);
    des.apply(buffer.data(), step);
    // Once plainLeft is used up, the padding bytes of the final block are decrypted but not
    // written, so the target ends up exactly P bytes long.
    const std::size_t plain = static_cast<std::size_t>(std::min<std::uint64_t>(step, plainLeft));
    writeAll(target, buffer.data(), plain);
    plainLeft -= plain;
    left -= step;
    reportStep(sink, step);
  }
}

}  // namespace vz::crypto
