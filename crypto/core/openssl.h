// Owning handles for the OpenSSL objects the crypto core uses, and the
// platform text of a failed OpenSSL call.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "crypto/core/failure.h"

namespace vz::crypto {

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;

// A platform failure "<what>失败：<OpenSSL's texts>", taking (and clearing)
// the thread's OpenSSL error queue.
Failure openSslFailure(std::string_view what);

// Throws openSslFailure(what) unless ok.
inline void checkOpenSsl(bool ok, std::string_view what) {
  if (!ok) throw openSslFailure(what);
}

}  // namespace vz::crypto
