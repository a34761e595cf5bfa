// The system's configuration. There is no configuration file: each value is
// built in (CMake cache variables) and can be overridden for one process by an
// environment variable, which the tests and the demo use.
#pragma once

#include <filesystem>
#include <string>

namespace vz::config {

// VIDOZOZIR_PKCS11_MODULE: path of the USB key's PKCS#11 module, or the word
// "p11-kit" for p11-kit's proxy module (its path from p11-kit's pkg-config data
// at build time), which joins every module registered with p11-kit. Built in:
// "p11-kit" on an installed system; the software key for a program or library
// that runs from the build tree it was built in. A bare file name is looked up
// beside the calling library and in the lib/ folder beside the calling program.
std::string pkcs11ModulePath();
// The path that the word "p11-kit" stands for.
std::string p11KitProxyPath();

// VIDOZOZIR_TOKEN_URI: a PKCS#11 URI naming the tokens that count as USB keys
// (common/usb_keys.h); empty when unset.
std::string tokenUri();

// SOFTKEY_DIR: key directory of the software USB key
// (default $XDG_DATA_HOME/vidozozir/softkey).
std::filesystem::path softkeyDir();

// VIDOZOZIR_SERVER: scheme://host:port of the application server, no trailing slash.
std::string serverAddress();

// VIDOZOZIR_CA_ROOT / VIDOZOZIR_PLATFORM_CERT: files holding the Base64 text of
// the CA root and the platform certificate. Built in: the configured texts.
// A file that cannot be read yields an empty text (callers then find no
// certificate and say so).
std::string caRootBase64();
std::string platformCertBase64();

// Where the demo PKI lies in the product (or build) tree: share/vidozozir/demo-pki.
std::filesystem::path demoPkiDir();

}  // namespace vz::config
