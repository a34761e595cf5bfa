// Whole writes to files, and whole-file replacement that survives a crash at any moment: the new content
// goes to a temporary file in the same directory, is flushed to disk, and is
// renamed over the old file; the directory is flushed too. Readers see the old
// file or the new one, never a torn mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace vz {

// Writes all of bytes to fd, resuming after short writes and interruptions.
// Returns false, with errno set, when a write fails.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

// Throws std::system_error with the failing step and path in its text.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                         unsigned mode = 0600);
inline void writeFileAtomically(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600) {
  writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), mode);
}

// Flushes a directory's entries (after a rename or unlink in it).
void syncDirectory(const std::filesystem::path& dir);

}  // namespace vz
