/*
 * Builds the upload package. checkArchive learns the archive's size through an open descriptor.
 * buildPackage checks the archive again, picks an unused GUID file name in the target directory
 * and has the crypto module encrypt the archive into it. Each failure becomes a PackageError that
 * says which box to show. unitNameOf takes the holder name from a certificate's subject text.
 */
#include "application/package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "application/messages.h"
#include "common/base64.h"
#include "common/guid.h"
#include "common/unique_fd.h"
#include "crypto/Pellix.h"

namespace vz::application {
namespace {

// A package name no file in dir has: GUIDs do not repeat, but the name is
// checked all the same (the module refuses an existing target).
Package newPackage(const std::filesystem::path& dir) {
  // Up to eight fresh names are tried. A name whose existence check errors counts as taken, and
  // running out throws.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Package package;
    package.name = newGuidText() + std::string(kPackageSuffix);
    package.path = dir / package.name;
    std::error_code ec;
    if (!std::filesystem::exists(package.path, ec) && !ec) return package;
  }
  throw std::runtime_error("no free package name in " + dir.string());
}

void encrypt(const std::filesystem::path& archive, const Package& package, const std::vector<std::uint8_t>& cert) {
  try {
    ORVEncryptFile(archive.c_str(), package.path.c_str(), cert.data(), static_cast<std::uint32_t>(cert.size()),
                   nullptr, 0);
  } catch (const char* message) {
    // The module reports failure by throwing its text, which goes on as an application-box error.
    throw PackageError(PackageError::Box::Application, message);
  }
}

}  // namespace

ArchiveSize checkArchive(const std::filesystem::path& archive) {
  // Opening the file, not only looking at the path, makes a file that cannot be read count as
  // Unreadable. A directory or other non-regular file is Unreadable too.
  const UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return ArchiveSize::Unreadable;
  // Exactly kMaxArchiveBytes (5,242,880 bytes) fits; 5,242,881 bytes is TooLarge.
  return static_cast<std::uintmax_t>(status.st_size) > kMaxArchiveBytes ? ArchiveSize::TooLarge : ArchiveSize::Fits;
}

Package buildPackage(const std::filesystem::path& archive, std::string_view platformCertBase64,
                     const std::filesystem::path& dir) {
  // The certificate is decoded before the archive is checked or any name is picked.
  const std::vector<std::uint8_t> cert = base64::decode(platformCertBase64);
  switch (checkArchive(archive)) {
    case ArchiveSize::Unreadable: throw PackageError(PackageError::Box::Warning, text::kArchiveUnreadable);
    case ArchiveSize::TooLarge: throw PackageError(PackageError::Box::Warning, text::kArchiveTooLarge);
    case ArchiveSize::Fits: break;
  }
  Package package;
  try {
    package = newPackage(dir);
  } catch (const std::exception& error) {
    throw PackageError(PackageError::Box::Application, error.what());
  }
  encrypt(archive, package, cert);
  return package;
}

std::string unitNameOf(std::string_view subjectText) {
  const std::size_t cn = subjectText.find("CN=");
  if (cn == std::string_view::npos) return {};
  // For example, "O=Unit, CN=Some Unit, OU=Dept" gives "Some Unit", and "CN=Solo" with no comma
  // gives "Solo".
  const std::string_view rest = subjectText.substr(cn + 3);
  return std::string(rest.substr(0, rest.find(',')));
}

}  // namespace vz::application
