// yastel-stamp --verify: the seals this program placed in a PDF file and
// each signature of it (PDF signatures, and the sign result OUTPUT.pdf.sig
// beside the file), checked and listed for a person to read.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace vz::stamp {

// The sign result that goes with a stamped file: OUTPUT.pdf.sig.
std::filesystem::path signaturePath(const std::filesystem::path& pdf);

// Lists and checks each file. Returns 0 when every file holds a signature
// and every signature holds, else 1. Throws UsageError without files.
int verifyFiles(const std::vector<std::string>& files, std::ostream& out);

}  // namespace vz::stamp
