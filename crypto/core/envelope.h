// The envelope formats: content encrypted with a Triple DES session key, the
// key wrapped with the RSA key of a recipient certificate that travels along.
// One definition for writer and reader, used by the crypto module and by the
// application server. All numbers are little-endian.
//
// Data envelope:
//   0      1  type 0
//   1      1  byte order of the wrapped key (0: least significant byte first,
//             as written here; 1: most significant byte first)
//   2      8  plaintext length P
//   10     8  ciphertext length E, a multiple of 8 (P rounded up)
//   18     E  ciphertext: DES-EDE3-ECB of the plaintext, last block zero-filled
//   18+E      trailer
// File envelope:
//   0      1  type 1
//   1      1  byte order of the wrapped key, as above
//   2      4  name length N (at most 260)
//   6      N  the source file's name, without directory and terminator
//   6+N    8  P
//   14+N   8  E
//   22+N   E  ciphertext
//   22+N+E    trailer
// Trailer:
//   marker 1 (ignored when read), certificate flag; with flag 1: certificate
//   length L (at most 4096), the recipient certificate (DER), wrapped-key
//   length W (at most 1024), the wrapped key (RSA PKCS #1 v1.5 of the 24 key
//   bytes). Any other flag: nothing follows; the reader needs the shared key.
//
// Readers check every length against what follows before they read it: a
// header or ciphertext that does not add up is BadCiphertextLength (0x900E),
// a trailer that does not is BadEnvelope (0x900A).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/core/rsa.h"
#include "crypto/core/session_key.h"
#include "crypto/core/steps.h"

namespace vz::crypto {

inline constexpr std::uint8_t kDataEnvelopeType = 0;
inline constexpr std::uint8_t kFileEnvelopeType = 1;
inline constexpr std::uint8_t kKeyLeastSignificantFirst = 0;
inline constexpr std::uint8_t kKeyMostSignificantFirst = 1;
inline constexpr std::uint8_t kEnvelopeMarker = 1;
inline constexpr std::uint8_t kRecipientFlag = 1;
inline constexpr std::size_t kMaxEnvelopeCertificate = 4096;
inline constexpr std::size_t kMaxWrappedKey = 1024;
inline constexpr std::size_t kMaxEnvelopeName = 260;
inline constexpr std::size_t kDataEnvelopeHeaderSize = 18;
inline constexpr std::size_t kFileEnvelopeFixedHeaderSize = 22;  // plus N
inline constexpr std::size_t kMaxTrailerSize = 2 + 4 + kMaxEnvelopeCertificate + 4 + kMaxWrappedKey;
// Content is encrypted in steps of this size (a multiple of 8), files through
// a buffer of twice that size which also takes the trailer.
inline constexpr std::size_t kEnvelopeStep = 7168;
inline constexpr std::size_t kEnvelopeFileBuffer = 2 * kEnvelopeStep;

// The recipient block of a trailer.
struct EnvelopeRecipient {
  std::vector<std::uint8_t> certificate;  // DER
  std::vector<std::uint8_t> wrappedKey;   // as stored, in the envelope's key byte order
};

struct EnvelopeTrailer {
  std::optional<EnvelopeRecipient> recipient;  // present with flag 1
};

struct DataEnvelope {
  std::uint8_t keyOrder = kKeyLeastSignificantFirst;
  std::uint64_t plainLength = 0;
  std::uint64_t cipherLength = 0;  // the ciphertext lies at kDataEnvelopeHeaderSize
  EnvelopeTrailer trailer;
};

struct FileEnvelopeHeader {
  std::uint8_t keyOrder = kKeyLeastSignificantFirst;
  std::vector<std::uint8_t> name;
  std::uint64_t plainLength = 0;
  std::uint64_t cipherLength = 0;
  std::uint64_t cipherOffset() const { return kFileEnvelopeFixedHeaderSize + name.size(); }
  std::uint64_t trailerOffset() const { return cipherOffset() + cipherLength; }
};

// ---- readers ------------------------------------------------------------

// Checks type (WrongType), header and ciphertext (BadCiphertextLength) and
// trailer (BadEnvelope) of a data envelope.
DataEnvelope parseDataEnvelope(std::span<const std::uint8_t> envelope);

// The header of a file envelope of fileSize bytes, from its first bytes
// (at least min(fileSize, kFileEnvelopeFixedHeaderSize + kMaxEnvelopeName)).
// WrongType for a type other than 1, BadEnvelope for a name that does not
// fit, BadCiphertextLength for lengths that do not add up with the file size.
FileEnvelopeHeader parseFileEnvelopeHeader(std::span<const std::uint8_t> start, std::uint64_t fileSize);

// The trailer from its first byte; bytes after it are ignored.
EnvelopeTrailer parseEnvelopeTrailer(std::span<const std::uint8_t> trailer);

// Reads and checks the header and trailer of the file envelope open at fd.
struct FileEnvelope {
  FileEnvelopeHeader header;
  EnvelopeTrailer trailer;
};
FileEnvelope readFileEnvelope(int fd);

// ---- the session key ----------------------------------------------------

// Finds the private key that belongs to a recipient certificate; throws the
// failure to report when there is none (the module: CertificateNotFound).
using PrivateKeyFinder = std::function<std::unique_ptr<PrivateKey>(std::span<const std::uint8_t> certificate)>;

// The envelope's session key: with a recipient, the wrapped key opened by the
// private key that findKey gives; without one, the shared key (MissingKey
// when there is none).
SessionKey envelopeSessionKey(const EnvelopeTrailer& trailer, std::uint8_t keyOrder, const SessionKey* sharedKey,
                              const PrivateKeyFinder& findKey);

// ---- writers ------------------------------------------------------------

// A recipient for a new envelope: the certificate and the session key wrapped
// for it, stored least significant byte first. CertificateTooLong above 4096
// bytes; a platform Failure when the certificate does not decode.
EnvelopeRecipient wrapSessionKey(std::span<const std::uint8_t> certificate, const SessionKey& key);

// The capacity a data envelope of plainLength bytes is sealed in:
// (P rounded down to a multiple of 8) + 28, plus L + W + 8 with a recipient
// of certificate length L and key length W. Nothing when it overflows.
std::optional<std::uint64_t> dataEnvelopeCapacity(std::uint64_t plainLength, std::optional<std::size_t> certificateLength,
                                                  std::size_t wrappedKeyLength);

std::uint64_t trailerSize(const EnvelopeRecipient* recipient);
// Writes the trailer at out (trailerSize() bytes).
void writeTrailer(std::uint8_t* out, const EnvelopeRecipient* recipient);

// Seals the first plainLength bytes of buffer into a data envelope in place;
// buffer spans the whole capacity (at least dataEnvelopeCapacity()). Each
// encrypted step is reported with its plaintext bytes. Returns the
// envelope's length. On failure the buffer's content is undefined.
std::uint64_t sealDataInPlace(std::span<std::uint8_t> buffer, std::uint64_t plainLength, const SessionKey& key,
                              const EnvelopeRecipient* recipient, StepSink* sink);

// Decrypts the ciphertext of a parsed data envelope in place and moves the
// plaintext to the start of the buffer; returns P. Each step is reported with
// its ciphertext bytes.
std::uint64_t openDataInPlace(std::span<std::uint8_t> envelope, const DataEnvelope& parsed, const SessionKey& key,
                              StepSink* sink);

// A new data envelope of plaintext (the application server's writer).
std::vector<std::uint8_t> sealData(std::span<const std::uint8_t> plaintext, const SessionKey& key,
                                   const EnvelopeRecipient* recipient);

// Writes the file envelope of the plainLength bytes readable at source to
// target (both open, target empty and positioned at its start). Each step is
// reported with its plaintext bytes.
void sealFile(int source, std::uint64_t plainLength, std::span<const std::uint8_t> name, int target,
              const SessionKey& key, const EnvelopeRecipient* recipient, StepSink* sink);

// Writes the P plaintext bytes of the file envelope at source to target.
// Each step is reported with its ciphertext bytes.
void openFile(int source, const FileEnvelopeHeader& header, int target, const SessionKey& key, StepSink* sink);

}  // namespace vz::crypto
