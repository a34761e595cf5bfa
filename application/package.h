// The application package: the applicant's archive of papers, enveloped for
// the application server's platform certificate, under a new GUID name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "application/record/application_record.h"

namespace vz::application {

inline constexpr std::string_view kPackageSuffix = ".enc";

enum class ArchiveSize { Fits, TooLarge, Unreadable };

// Opens the archive for reading to learn its length.
ArchiveSize checkArchive(const std::filesystem::path& archive);

struct Package {
  std::filesystem::path path;  // where the envelope is written
  std::string name;            // GUID text + ".enc": the upload's file name
};

// A package that cannot be made, with the text the user is shown.
class PackageError : public std::runtime_error {
 public:
  enum class Box { Warning, Application };
  PackageError(Box box, const std::string& text) : std::runtime_error(text), box_(box) {}
  Box box() const { return box_; }

 private:
  Box box_;
};

// Checks the archive again (it may have changed since it was chosen), names
// a new package in dir and writes the archive's envelope there for the
// platform certificate (Base64 of its DER), with a session key of the
// module's own; the module shows its progress window for large archives.
// Throws PackageError: an archive that cannot be read or has grown too large
// (warning box), an encryption that fails or is cancelled (application box,
// with the module's text).
Package buildPackage(const std::filesystem::path& archive, std::string_view platformCertBase64,
                     const std::filesystem::path& dir);

// The unit name in a certificate's subject text: what follows the first
// "CN=", up to the next "," or the end; empty without "CN=".
std::string unitNameOf(std::string_view subjectText);

}  // namespace vz::application
