#include "crypto/core/rsa.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vz::crypto {
namespace {

EvpPkeyCtxPtr keyContext(EVP_PKEY* key, std::string_view what) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  checkOpenSsl(ctx != nullptr, what);
  return ctx;
}

void requireRsa(EVP_PKEY* key, std::string_view what) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw Failure::platform(std::string(what) + "失败：密钥不是 RSA 密钥");
}

}  // namespace

std::vector<std::uint8_t> rsaEncrypt(const Certificate& recipient, std::span<const std::uint8_t> data) {
  constexpr std::string_view kWhat = "用证书公钥加密会话密钥";
  EVP_PKEY* key = recipient.publicKey();
  requireRsa(key, kWhat);
  auto ctx = keyContext(key, kWhat);
  checkOpenSsl(EVP_PKEY_encrypt_init(ctx.get()) == 1, kWhat);
  checkOpenSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, kWhat);
  std::size_t length = 0;
  checkOpenSsl(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) == 1, kWhat);
  std::vector<std::uint8_t> out(length);
  checkOpenSsl(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) == 1, kWhat);
  out.resize(length);
  return out;
}

void verifySha1Signature(const Certificate& signer, const Sha1Digest& digest, std::span<const std::uint8_t> signature) {
  constexpr std::string_view kWhat = "验证签名";
  EVP_PKEY* key = signer.publicKey();
  requireRsa(key, kWhat);
  auto ctx = keyContext(key, kWhat);
  checkOpenSsl(EVP_PKEY_verify_init(ctx.get()) == 1, kWhat);
  checkOpenSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, kWhat);
  checkOpenSsl(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1, kWhat);
  const int result = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  if (result == 1) return;
  if (result == 0) {
    ERR_clear_error();
    throw Failure::platform("验证签名失败：签名无效");
  }
  throw openSslFailure(kWhat);
}

KeyFilePrivateKey::KeyFilePrivateKey(const std::filesystem::path& pemFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
  if (!file) throw fileFailure("打开私钥文件 " + pemFile.string(), errno);
  key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  checkOpenSsl(key_ != nullptr, "读取私钥文件 " + pemFile.string());
  requireRsa(key_.get(), "读取私钥文件 " + pemFile.string());
}

std::vector<std::uint8_t> KeyFilePrivateKey::decrypt(std::span<const std::uint8_t> ciphertext) {
  constexpr std::string_view kWhat = "用私钥解密会话密钥";
  auto ctx = keyContext(key_.get(), kWhat);
  checkOpenSsl(EVP_PKEY_decrypt_init(ctx.get()) == 1, kWhat);
  checkOpenSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, kWhat);
  std::size_t length = 0;
  checkOpenSsl(EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) == 1, kWhat);
  std::vector<std::uint8_t> out(length);
  checkOpenSsl(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) == 1, kWhat);
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> KeyFilePrivateKey::signSha1(const Sha1Digest& digest) {
  constexpr std::string_view kWhat = "用私钥签名";
  auto ctx = keyContext(key_.get(), kWhat);
  checkOpenSsl(EVP_PKEY_sign_init(ctx.get()) == 1, kWhat);
  checkOpenSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, kWhat);
  checkOpenSsl(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1, kWhat);
  std::size_t length = 0;
  checkOpenSsl(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) == 1, kWhat);
  std::vector<std::uint8_t> out(length);
  checkOpenSsl(EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) == 1, kWhat);
  out.resize(length);
  return out;
}

}  // namespace vz::crypto
