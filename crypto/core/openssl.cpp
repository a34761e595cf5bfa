/*
 * Builds a platform Failure from what plus "失败" and every queued OpenSSL error, the first joined
 * by "：" and later ones by "；", draining the queue as it goes.
 */
#include "crypto/core/openssl.h"

#include <openssl/err.h>

#include <string>

namespace vz::crypto {

Failure openSslFailure(std::string_view what) {
  std::string text(what);
  text += "失败";
  const char* separator = "：";
  while (const unsigned long error = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(error, line, sizeof line);
    text += separator;
    text += line;
    separator = "；";
  }
  return Failure::platform(std::move(text));
}

}  // namespace vz::crypto
