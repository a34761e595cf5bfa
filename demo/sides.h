// What the walk-through checks after each step, read where it lies: the
// applications on the server's side (its operator command `appserver list`)
// and the seals on the key's side (the seal slots, through Olbrith).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vz::demo {

// One line of `appserver list`, by column name ("id", "state", "seal", "seal name", ...).
using ListedApplication = std::map<std::string, std::string>;

// Runs `appserver list --data DIR`; its output lines into listing. Throws
// std::runtime_error when the command fails or prints something else.
std::vector<ListedApplication> listApplications(const std::filesystem::path& appserver,
                                                const std::filesystem::path& dataDir, std::string* listing = nullptr);

struct InstalledSeal {
  int slot = 0;          // 1 to 3
  std::string name;      // UTF-8
  std::vector<std::uint8_t> picture;
};

// The seals in the slots of the one plugged key (SOFTKEY_DIR). Throws
// std::runtime_error when there is not exactly one key or it does not open.
std::vector<InstalledSeal> readInstalledSeals();

}  // namespace vz::demo
