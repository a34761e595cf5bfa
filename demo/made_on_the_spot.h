// What the walk-through makes on the spot rather than ship: the unit's papers
// as a small zip archive, the picture of its official seal, and a contract to
// stamp. The picture and the PDF need a Qt GUI application (fonts).
#pragma once

#include <filesystem>
#include <string>

namespace vz::demo {

// A zip archive (stored entries, UTF-8 names) holding a short letter of application.
void writeApplicationArchive(const std::filesystem::path& zip, const std::string& unit, const std::string& sealName);

// A red round seal: a ring, the unit's name along its upper arc, a five-pointed
// star in the middle; a PNG on a transparent ground, palette colours, small
// enough for a seal slot. Throws std::runtime_error when it cannot be written.
void writeSealPicture(const std::filesystem::path& png, const std::string& unit);

// A one-page A4 contract with room for the seal in its lower right corner.
void writeSamplePdf(const std::filesystem::path& pdf, const std::string& unit);

}  // namespace vz::demo
