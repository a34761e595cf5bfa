// The checks an uploaded application passes before it is stored: the record
// values, and the package, which must be a file envelope for the platform
// certificate holding the named zip or rar archive of at most 5 MiB.
#pragma once

#include <filesystem>

#include "application/record/application_record.h"
#include "appserver/trust.h"

namespace vz::appserver {

// Throws Refusal naming the first value that cannot be accepted.
void checkRecordValues(const application::ApplicationRecord& record, const ServerKeys& keys);

// Opens the package (the file envelope at packagePath) with the platform's
// private key into archivePath, which must not exist yet, and flushes it to
// disk. Throws Refusal when the package is not what the record says.
void openApplicationPackage(const std::filesystem::path& packagePath, const std::filesystem::path& archivePath,
                            const application::ApplicationRecord& record, const ServerKeys& keys);

}  // namespace vz::appserver
