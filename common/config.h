// The system's configuration. There is no configuration file: each value is
// built in (CMake cache variables) and can be overridden for one process by an
// environment variable, which the tests and the demo use.
#pragma once

#include <filesystem>
#include <string>

namespace vz::config {

// VIDOZOZIR_PKCS11_MODULE: path of the USB key's PKCS#11 module. The built-in
// default is a bare file name, looked up beside the calling library and in the
// lib/ folder beside the calling program.
std::string pkcs11ModulePath();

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
