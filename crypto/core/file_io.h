// Whole reads and writes on file descriptors for the streaming operations,
// with the system's text on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/unique_fd.h"

namespace vz::crypto {

// Opens an existing file for reading; nothing (an invalid descriptor) when it
// cannot be opened. Directories are refused.
UniqueFd openForReading(const std::filesystem::path& path);
// The size of an open file; throws a platform Failure when it cannot be read.
std::uint64_t fileSize(int fd);
// Reads exactly length bytes at the current position; a file that ends
// earlier (it changed while being read) or a failing read is a platform Failure.
void readExactly(int fd, std::uint8_t* data, std::size_t length);
// Reads exactly length bytes at offset (same failures).
void readExactlyAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length);
// Reads up to length bytes; fewer only at the end of the file.
std::size_t readUpTo(int fd, std::uint8_t* data, std::size_t length);
void writeAll(int fd, const std::uint8_t* data, std::size_t length);
void writeAllAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t length);

}  // namespace vz::crypto
