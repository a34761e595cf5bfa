/*
 * Wraps an OpenSSL DES-EDE3-ECB context that encrypts or decrypts in place. Padding is off, so
 * output length always equals input length. apply passes data to EVP in slices whose size fits an
 * int.
 */
#include "crypto/core/des3.h"

#include <climits>

namespace vz::crypto {

Des3Ecb::Des3Ecb(const SessionKey& key, Direction direction) : ctx_(EVP_CIPHER_CTX_new()) {
  checkOpenSsl(ctx_ != nullptr, "创建 3DES 上下文");
  const int encrypt = direction == Direction::Encrypt ? 1 : 0;
  checkOpenSsl(EVP_CipherInit_ex(ctx_.get(), EVP_des_ede3_ecb(), nullptr, key.bytes().data(), nullptr, encrypt) == 1,
               "导入 3DES 会话密钥");
  // Without padding, no extra block is ever produced, so callers must pass whole 8-byte blocks.
  checkOpenSsl(EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1, "设置 3DES 模式");
}

void Des3Ecb::apply(std::uint8_t* data, std::size_t length) {
  // EVP takes int lengths: larger pieces go through in slices.
  constexpr std::size_t kSlice = static_cast<std::size_t>(INT_MAX) / kDesBlock * kDesBlock;
  while (length > 0) {
    const std::size_t piece = length < kSlice ? length : kSlice;
    int written = 0;
    // With whole blocks and no padding, ECB emits exactly as many bytes as it takes, so any other
    // count is treated as a failure.
    checkOpenSsl(EVP_CipherUpdate(ctx_.get(), data, &written, data, static_cast<int>(piece)) == 1 &&
                     static_cast<std::size_t>(written) == piece,
                 "3DES 运算");
    data += piece;
    length -= piece;
  }
}

}  // namespace vz::crypto
