/*
 * Runs RSA PKCS #1 v1.5 encryption, decryption, signing and verification through OpenSSL's
 * EVP_PKEY interface. Each operation builds a fresh context with rsaContext, which refuses non-RSA
 * keys and sets PKCS #1 padding, plus SHA-1 for signatures. Operations that produce bytes go
 * through produce's two calls: size first, then data. Every failure becomes a platform Failure
 * naming the operation.
 */
#include "crypto/core/rsa.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vz::crypto {
namespace {

using PkeyInit = int (*)(EVP_PKEY_CTX*);
using PkeyCall = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);

void requireRsa(EVP_PKEY* key, std::string_view what) {
  // This runs before any context is built, so a non-RSA key gets this fixed text rather than an
  // OpenSSL error.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw Failure::platform(std::string(what) + "失败：密钥不是 RSA 密钥");
}

// A context for one PKCS #1 v1.5 operation of an RSA key; with md, over a
// DigestInfo of that digest.
EvpPkeyCtxPtr rsaContext(EVP_PKEY* key, std::string_view what, PkeyInit init, const EVP_MD* md = nullptr) {
  requireRsa(key, what);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The && short-circuits, so a failed allocation never reaches init with a null context.
  checkOpenSsl(ctx != nullptr && init(ctx.get()) == 1, what);
  checkOpenSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, what);
  // With a signature digest set, OpenSSL wraps the raw 20 digest bytes in their DigestInfo before
  // padding.
  if (md != nullptr) checkOpenSsl(EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1, what);
  return ctx;
}

// Runs an operation that produces bytes: asks for the size, then the bytes.
std::vector<std::uint8_t> produce(EVP_PKEY_CTX* ctx, std::string_view what, PkeyCall call,
                                  std::span<const std::uint8_t> input) {
  std::size_t length = 0;
  // The first call, with a null output, only reports the largest possible length.
  checkOpenSsl(call(ctx, nullptr, &length, input.data(), input.size()) == 1, what);
  std::vector<std::uint8_t> out(length);
  checkOpenSsl(call(ctx, out.data(), &length, input.data(), input.size()) == 1, what);
  // The second call may write fewer bytes than announced, as decryption strips padding, hence the
  // resize.
  out.resize(length);
  return out;
}

}  // namespace

std::vector<std::uint8_t> rsaEncrypt(const Certificate& recipient, std::span<const std::uint8_t> data) {
  constexpr std::string_view kWhat = "用证书公钥加密会话密钥";
  const auto ctx = rsaContext(recipient.publicKey(), kWhat, EVP_PKEY_encrypt_init);
  // The output is as long as the modulus, for example 256 bytes for a 2048-bit key. data must be
  // at least 11 bytes shorter than that, or the call fails.
  return produce(ctx.get(), kWhat, EVP_PKEY_encrypt, data);
}

void verifySha1Signature(const Certificate& signer, const Sha1Digest& digest, std::span<const std::uint8_t> signature) {
  constexpr std::string_view kWhat = "验证签名";
  const auto ctx = rsaContext(signer.publicKey(), kWhat, EVP_PKEY_verify_init, EVP_sha1());
  const int result = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  // EVP_PKEY_verify gives 1 for a valid signature, 0 for one that does not match, and a negative
  // value for an error.
  if (result == 1) return;
  if (result == 0) {
    // A mismatch clears the queue and gets a fixed text; other results fall through to OpenSSL's
    // queued texts.
    ERR_clear_error();
    throw Failure::platform("验证签名失败：签名无效");
  }
  throw openSslFailure(kWhat);
}

KeyFilePrivateKey::KeyFilePrivateKey(const std::filesystem::path& pemFile) {
  // The fclose deleter closes the file on every exit, including the throws below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
  if (!file) throw fileFailure("打开私钥文件 " + pemFile.string(), errno);
  // When nothing can be read, key_ stays null, which the next line turns into a Failure.
  key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  checkOpenSsl(key_ != nullptr, "读取私钥文件 " + pemFile.string());
  requireRsa(key_.get(), "读取私钥文件 " + pemFile.string());
}

std::vector<std::uint8_t> KeyFilePrivateKey::decrypt(std::span<const std::uint8_t> ciphertext) {
  constexpr std::string_view kWhat = "用私钥解密会话密钥";
  const auto ctx = rsaContext(key_.get(), kWhat, EVP_PKEY_decrypt_init);
  return produce(ctx.get(), kWhat, EVP_PKEY_decrypt, ciphertext);
}

std::vector<std::uint8_t> KeyFilePrivateKey::signSha1(const Sha1Digest& digest) {
  constexpr std::string_view kWhat = "用私钥签名";
  const auto ctx = rsaContext(key_.get(), kWhat, EVP_PKEY_sign_init, EVP_sha1());
  // The digest is passed raw; the SHA-1 signature digest set by rsaContext makes OpenSSL build the
  // DigestInfo.
  return produce(ctx.get(), kWhat, EVP_PKEY_sign, digest);
}

}  // namespace vz::crypto
