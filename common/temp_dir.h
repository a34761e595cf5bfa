// The user's private temporary directory: $XDG_RUNTIME_DIR/vidozozir, else
// /tmp/vidozozir-<uid>. Created with mode 0700 when missing; refused when it
// is a symbolic link, not a directory, owned by someone else or open to others.
#pragma once

#include <filesystem>

namespace vz {

// Throws std::runtime_error with a precise text when the directory cannot be
// made safe.
std::filesystem::path privateTempDir();

}  // namespace vz
