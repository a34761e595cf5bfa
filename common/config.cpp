/*
 * Resolves each value the header lists. An environment variable with non-empty text wins;
 * otherwise a built-in default from config_defaults.h is used. Some paths are found relative to
 * the calling shared object's directory through ownDirectory. The module path also depends on
 * whether the caller runs from its build tree, and certificate overrides are files read as Base64
 * text.
 */
#include "common/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/config_defaults.h"
#include "common/dynamic_library.h"

namespace vz::config {
namespace {

// An empty variable counts as unset, so setting it to "" brings back the built-in value.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Base64 text from a file, blanks and line breaks dropped.
std::string readBase64File(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream all;
  all << in.rdbuf();
  std::string text;
  for (char c : all.str()) {
    // Only these four blank characters are dropped; any other characters stay in the text.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
  }
  return text;
}

std::filesystem::path homeData() {
  if (const char* xdg = env("XDG_DATA_HOME")) return xdg;
  if (const char* home = env("HOME")) return std::filesystem::path(home) / ".local" / "share";
  // Reached only when neither XDG_DATA_HOME nor HOME is set.
  return std::filesystem::temp_directory_path();
}

// The calling library or program was built in this tree and runs from its
// bin/ or lib/ folder (not from an installed copy).
bool runsFromBuildTree() {
  std::error_code ec;
  // With an error_code, equivalent returns false instead of throwing when either path cannot be
  // checked, so a missing build tree reads as an installed run.
  return std::filesystem::equivalent(std::filesystem::path(ownDirectory()).parent_path(), defaults::kBuildTree, ec);
}

}  // namespace

std::string p11KitProxyPath() { return defaults::kP11KitProxy; }

std::string pkcs11ModulePath() {
  const char* configured = env("VIDOZOZIR_PKCS11_MODULE");
  // The order of precedence is the environment, then the build-tree module, then the installed
  // default.
  const std::string chosen = configured         ? configured
                             : runsFromBuildTree() ? defaults::kBuildTreePkcs11Module
                                                   : defaults::kPkcs11Module;
  // "p11-kit" is tested after the choice is made, so it works both from the variable and as a
  // built-in default.
  if (chosen == "p11-kit") return p11KitProxyPath();
  // A configured value is used as given, without the lookup below.
  if (configured) return chosen;
  const std::filesystem::path builtIn = chosen;
  if (builtIn.has_parent_path()) return builtIn.string();
  const std::filesystem::path own = ownDirectory();
  // A bare name is tried first beside the calling object and then in ../lib relative to it.
  for (const auto& dir : {own, own.parent_path() / "lib"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir / builtIn, ec)) return (dir / builtIn).string();
  }
  return builtIn.string();  // left to the loader's own search
}

std::string tokenUri() {
  const char* uri = env("VIDOZOZIR_TOKEN_URI");
  return uri ? uri : "";
}

std::filesystem::path softkeyDir() {
  if (const char* dir = env("SOFTKEY_DIR")) return dir;
  return homeData() / "vidozozir" / "softkey";
}

std::string serverAddress() {
  std::string address = env("VIDOZOZIR_SERVER") ? env("VIDOZOZIR_SERVER") : defaults::kServer;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string caRootBase64() {
  if (const char* path = env("VIDOZOZIR_CA_ROOT")) return readBase64File(path);
  return defaults::kCaRootBase64;
}

std::string platformCertBase64() {
  if (const char* path = env("VIDOZOZIR_PLATFORM_CERT")) return readBase64File(path);
  return defaults::kPlatformCertBase64;
}

std::filesystem::path demoPkiDir() {
  return std::filesystem::path(ownDirectory()).parent_path() / defaults::kDataDir / "vidozozir" / "demo-pki";
}

}  // namespace vz::config
