#pragma once

#include <string>

namespace vz {

// A new random (version 4) GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
// Throws std::runtime_error when the system has no randomness to give.
std::string newGuidText();

}  // namespace vz
