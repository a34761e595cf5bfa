// Starting one of the system's programs from the launcher.
#pragma once

#include <filesystem>
#include <string>

namespace vz::launcher {

// Starts directory/fileName without arguments, with directory as its working
// directory, detached: it runs on after the launcher has ended. When it cannot
// be started (missing, not executable), one line on standard error names the
// path tried and why; the user sees nothing. Returns whether it started.
bool startProgram(const std::filesystem::path& directory, const std::string& fileName);

}  // namespace vz::launcher
