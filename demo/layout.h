// The demo's one folder: where each step keeps what it makes, and the values
// the walk-through types (key, PIN, unit, seal). The walk-through and its
// scripted steps (each in a process of its own) find everything through it.
#pragma once

#include <filesystem>
#include <string>

namespace vz::demo {

inline constexpr char kSerial[] = "VZDEMO0000000001";
inline constexpr char kPin[] = "12345678";
inline constexpr char kSoPin[] = "87654321";
inline constexpr char kUnit[] = "示范单位";          // the key's holder, the unit that applies
inline constexpr char kSealName[] = "示范单位公章";  // the unit's official seal
inline constexpr char kSealType[] = "企业公章";
inline constexpr char kContact[] = "张三";
inline constexpr char kPhone[] = "010-12345678";

struct Layout {
  explicit Layout(std::filesystem::path folder) : root(std::move(folder)) {}

  std::filesystem::path root;
  std::filesystem::path keys() const { return root / "keys"; }            // SOFTKEY_DIR
  std::filesystem::path serverData() const { return root / "server"; }    // appserver --data
  std::filesystem::path work() const { return root / "work"; }            // packages, temporary files
  std::filesystem::path pictures() const { return root / "pictures"; }    // every window, the stamped page
  std::filesystem::path archive() const { return root / "申请资料.zip"; }  // the application's papers
  std::filesystem::path sealPicture() const { return root / "seal.png"; }  // what the operator makes the seal from
  std::filesystem::path samplePdf() const { return root / "contract.pdf"; }
  std::filesystem::path stampedPdf() const { return root / "contract-stamped.pdf"; }
};

}  // namespace vz::demo
