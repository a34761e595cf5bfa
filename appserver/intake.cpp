/*
 * Decides whether an uploaded application may be stored. checkRecordValues tests each record value
 * in turn, and the first one that fails throws a Refusal naming it. openApplicationPackage reads
 * the envelope's header and trailer and matches them against the record and the platform
 * certificate. It then decrypts the archive with the platform key into a new file, checks that the
 * archive's leading bytes agree with the file name's extension, and flushes the file. Refusal
 * reports what the client sent; std::runtime_error reports local file failures.
 */
#include "appserver/intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "appserver/service.h"
#include "common/gbk.h"
#include "common/unique_fd.h"
#include "crypto/core/envelope.h"
#include "crypto/core/failure.h"
#include "crypto/core/file_io.h"
#include "seals/protocol/seal_package.h"

namespace vz::appserver {
namespace {

using application::ApplicationRecord;

constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kMaxUkid = 64;
constexpr std::size_t kMaxContactText = 1024;

enum class ArchiveKind { Zip, Rar };

bool endsWithIgnoringCase(std::string_view text, std::string_view tail) {
  // Only text is lowered, so each tail must be given in lower case. Example: "Seal.ZIP" ends with
  // ".zip".
  return text.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

ArchiveKind archiveKindOfName(std::string_view fileName) {
  if (endsWithIgnoringCase(fileName, ".zip")) return ArchiveKind::Zip;
  if (endsWithIgnoringCase(fileName, ".rar")) return ArchiveKind::Rar;
  // Throws rather than returning a third kind, so every caller gets either Zip or Rar.
  throw Refusal("FILENAME does not name a zip or rar archive");
}

void checkFileName(std::string_view fileName) {
  if (fileName.size() > kMaxFileName) throw Refusal("FILENAME is longer than 255 bytes");
  // The three-byte view is needed to include the NUL, which a C-string literal would end at. Any
  // slash, backslash or NUL is refused, as are "." and "..".
  if (fileName == "." || fileName == ".." || fileName.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw Refusal("FILENAME is not a plain file name");
  }
  // Called only for its refusal; the kind is found again from the content after decryption.
  archiveKindOfName(fileName);
}

// The length is checked in bytes, before decoding; a value that gbkToUtf8 cannot convert is
// refused.
void checkGbkText(std::string_view value, std::string_view item, std::size_t maxBytes) {
  if (value.size() > maxBytes) {
    throw Refusal(std::string(item) + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  if (!gbkToUtf8(value)) throw Refusal(std::string(item) + " is not GBK text");
}

void checkUkid(std::string_view ukid) {
  // Only printable ASCII from 0x20 to 0x7E, and at most kMaxUkid bytes.
  const bool printable = std::all_of(ukid.begin(), ukid.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (ukid.size() > kMaxUkid || !printable) throw Refusal("UKID is not a key serial number");
}

void checkCertificate(std::string_view base64Text, const ServerKeys& keys, std::string_view item,
                      std::string_view role, CertificateUse use) {
  // An empty decode is refused along with undecodable text; trustedCertificate then checks the
  // certificate for the given role and use.
  const std::optional<std::vector<std::uint8_t>> der = decodeStrictBase64(base64Text);
  if (!der || der->empty()) throw Refusal(std::string(item) + " is not a Base64 text");
  trustedCertificate(*der, keys, role, use);
}

// The platform's key, lent to the envelope reader for one package.
class LentKey : public crypto::PrivateKey {
 public:
  explicit LentKey(std::shared_ptr<crypto::PrivateKey> key) : key_(std::move(key)) {}
  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) override {
    return key_->decrypt(ciphertext);
  }
  std::vector<std::uint8_t> signSha1(const crypto::Sha1Digest& digest) override { return key_->signSha1(digest); }

 private:
  std::shared_ptr<crypto::PrivateKey> key_;
};

// Checks are made in this order: envelope format, the stored name against FILENAME byte for byte,
// the recipient certificate against the platform's, and the declared plain length. All happen
// before any decryption, so an oversized archive is refused with 413 before a byte of it is
// written.
crypto::FileEnvelope readPackage(int fd, const ApplicationRecord& record, const ServerKeys& keys) {
  crypto::FileEnvelope envelope;
  try {
    envelope = crypto::readFileEnvelope(fd);
  } catch (const crypto::Failure& e) {
    throw Refusal(std::string("the package is not a file envelope: ") + e.what());
  }
  const std::string name(envelope.header.name.begin(), envelope.header.name.end());
  if (name != record.fileName) {
    throw Refusal("the package holds \"" + name + "\", not FILENAME \"" + record.fileName + "\"");
  }
  const auto& recipient = envelope.trailer.recipient;
  if (!recipient || recipient->certificate != keys.platformCertDer) {
    throw Refusal("the package is not encrypted for this server's platform certificate");
  }
  if (envelope.header.plainLength > kMaxArchiveBytes) throw Refusal("the archive is larger than 5242880 bytes", 413);
  return envelope;
}

ArchiveKind archiveKindOfContent(int fd) {
  std::array<std::uint8_t, 8> start{};
  // n may be under 8 for a short archive, and each signature matches only when n covers its full
  // length.
  const std::size_t n = crypto::readUpTo(fd, start.data(), start.size());
  const auto startsWith = [&](std::string_view magic) {
    return n >= magic.size() && std::memcmp(start.data(), magic.data(), magic.size()) == 0;
  };
  if (startsWith(std::string_view("PK\x03\x04", 4)) || startsWith(std::string_view("PK\x05\x06", 4))) {
    return ArchiveKind::Zip;
  }
  if (startsWith(std::string_view("Rar!\x1a\x07\x00", 7)) || startsWith(std::string_view("Rar!\x1a\x07\x01\x00", 8))) {
    return ArchiveKind::Rar;
  }
  throw Refusal("the package does not hold a zip or rar archive");
}

}  // namespace

void checkRecordValues(const ApplicationRecord& record, const ServerKeys& keys) {
  try {
    // The written record is discarded; the call serves only to refuse values the record format
    // cannot hold, and does so before the other checks.
    application::writeApplicationRecord(record);  // refuses values it could not store
  } catch (const application::RecordError& e) {
    throw Refusal(e.what());
  }
  checkFileName(record.fileName);
  checkGbkText(record.sealName, "SEALNAME", protocol::kMaxSlotSealName);
  checkGbkText(record.name, "NAME", kMaxContactText);
  checkGbkText(record.phone, "PHONE", kMaxContactText);
  checkGbkText(record.unitName, "UNITNAME", kMaxContactText);
  checkUkid(record.ukid);
  // The last two arguments name the role and the use each certificate is checked for.
  checkCertificate(record.encCert, keys, "ENCCERT", "encryption", CertificateUse::Encryption);
  checkCertificate(record.signCert, keys, "SIGNCERT", "signing", CertificateUse::Signing);
}

void openApplicationPackage(const std::filesystem::path& packagePath, const std::filesystem::path& archivePath,
                            const ApplicationRecord& record, const ServerKeys& keys) {
  UniqueFd package = crypto::openForReading(packagePath);
  // O_EXCL makes the open fail if archivePath already exists, and mode 0600 leaves the new file
  // readable only by its owner.
  UniqueFd archive(::open(archivePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!package || !archive) throw std::runtime_error("cannot open " + archivePath.string() + ": " + std::strerror(errno));
  const crypto::FileEnvelope envelope = readPackage(package.get(), record, keys);
  try {
    const crypto::SessionKey key = crypto::envelopeSessionKey(
        envelope.trailer, envelope.header.keyOrder, nullptr,
        [&](std::span<const std::uint8_t>) { return std::make_unique<LentKey>(keys.platformKey); });
    crypto::openFile(package.get(), envelope.header, archive.get(), key, nullptr);
  } catch (const crypto::Failure& e) {
    throw Refusal(std::string("the package cannot be opened: ") + e.what());
  }
  // Rewinds the archive just written so that its first bytes can be read.
  if (::lseek(archive.get(), 0, SEEK_SET) != 0) throw std::runtime_error("cannot read back " + archivePath.string());
  if (archiveKindOfContent(archive.get()) != archiveKindOfName(record.fileName)) {
    throw Refusal("the archive's content does not match the extension of FILENAME");
  }
  // The archive is on disk before the function returns.
  if (::fsync(archive.get()) != 0) throw std::runtime_error("cannot flush " + archivePath.string());
}

}  // namespace vz::appserver
