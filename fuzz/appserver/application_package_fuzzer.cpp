// The encrypted package of an upload (outside bytes): read as a file
// envelope, checked against the record, and opened with the platform key
// into an archive file; anything but a refusal or a clean success is a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "appserver/intake.h"
#include "appserver/service.h"
#include "common/config.h"

using namespace vz::appserver;
namespace fs = std::filesystem;

namespace {

const ServerKeys& keys() {
  static const ServerKeys loaded =
      loadServerKeys(vz::config::caRootBase64(), vz::config::platformCertBase64(), VZ_FUZZ_PLATFORM_KEY);
  return loaded;
}

const fs::path& workDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("appserver-package-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path package = workDir() / "package";
  const fs::path archive = workDir() / "archive";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::remove(archive);
  vz::application::ApplicationRecord record;
  record.fileName = "name.zip";
  try {
    openApplicationPackage(package, archive, record, keys());
    if (fs::file_size(archive) > kMaxArchiveBytes) __builtin_trap();
  } catch (const Refusal&) {
  }
  return 0;
}
