// Output files that appear together or not at all: each is written into a
// private staging directory beside its final place and renamed into place by
// commit(); whatever was not committed is removed with the directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vz::stamp {

class StagedOutput {
 public:
  // Stages files for the directory `target` (which must exist). Throws StampError.
  explicit StagedOutput(const std::filesystem::path& target);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Where to write the file that commit() moves to target/name: same file
  // name, so that a signature made over it names the final file.
  std::filesystem::path stage(const std::string& name);
  // Flushes each staged file, renames them into place in the order staged,
  // and flushes the target directory.
  void commit();

 private:
  std::filesystem::path target_, staging_;
  std::vector<std::string> names_;
};

}  // namespace vz::stamp
