// The OpenSSL objects' owning pointers, and the platform text of a failed
// OpenSSL call.
#pragma once

#include <string_view>

#include "common/openssl_ptr.h"
#include "crypto/core/failure.h"

namespace vz::crypto {

// A platform failure "<what>失败：<OpenSSL's texts>", taking (and clearing)
// the thread's OpenSSL error queue.
Failure openSslFailure(std::string_view what);

// Throws openSslFailure(what) unless ok.
inline void checkOpenSsl(bool ok, std::string_view what) {
  if (!ok) throw openSslFailure(what);
}

}  // namespace vz::crypto
