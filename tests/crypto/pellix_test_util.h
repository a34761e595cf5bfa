// What the tests of the Pellix exports share: catching the thrown message,
// the module's texts, certificates from the present keys, files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/Pellix.h"
#include "tests/support/cert_factory.h"
#include "tests/support/test_env.h"
#include "ui/testing/operator.h"

namespace vz::test::pellix {

using Bytes = std::vector<std::uint8_t>;
using ui::testing::Reply;

// The module's texts.
inline const std::string kBadArgument = "错误的参数值";
inline const std::string kNoCertificate = "未找到任何证书";
inline const std::string kCancelled = "操作被放弃";
inline const std::string kBadSignResult = "签名值错误";
inline const std::string kDigestMismatch = "明文数据与签名时数据不一致";
inline const std::string kCertificateTooLong = "证书长度超过4K";
inline const std::string kResultTooLong = "返回值长度大于为其分配的内存长度";
inline const std::string kMissingKey = "缺少加密或解密密码";
inline const std::string kBadEnvelope = "对称加密数据格式错误";
inline const std::string kCertificateNotFound = "当前系统中找不到指定证书";
inline const std::string kFileError = "指定的文件不存在或无法操作此文件";
inline const std::string kTargetExists = "指定被创建的文件已经存在";
inline const std::string kBadCiphertextLength = "错误的密文长度";
inline const std::string kUnknownError = "未知错误";
inline const std::string kWrongType = "错误的数据类型";

inline const std::string kProgressWindow = "CDialog_Progress";
inline const std::string kProgressCaption = "正在计算所需时间，请稍后......";
inline const std::string kChooseWindow = "CDlgChooseCert";
inline const std::string kChooseCaption = "请选择您用于加密或者签名的证书";
inline const std::string kPinWindow = "CDlgInputPin";
inline const std::string kPinCaption = "验证 USBKEY 的 PIN 码";
inline const std::string kCancelQuestion = "是否要强制退出当前操作？";

// The text an export threw; fails the test when it returned normally.
inline std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const char* message) {
    return message;
  }
  ADD_FAILURE() << "the call returned normally";
  return {};
}

// The certificate ORVSelCert chooses, with its location.
struct Selected {
  std::string provider, container;
  std::uint32_t providerType = 0, keySpec = 0;
  Bytes certificate;
};
inline Selected select(std::uint32_t keyUse, std::uint32_t mode = 0, const std::string& filter = {}) {
  Selected s;
  char provider[300] = {}, container[300] = {};
  unsigned char cert[4096];
  std::uint32_t length = 0;
  ORVSelCert(keyUse, mode, filter.c_str(), static_cast<std::uint32_t>(filter.size()), provider, container,
             &s.providerType, &s.keySpec, cert, &length);
  s.provider = provider;
  s.container = container;
  s.certificate.assign(cert, cert + length);
  return s;
}

// The reply to the PIN window: the PIN typed and OK pressed.
inline Reply typePin(const std::string& pin) {
  return Reply::type(pin).then(Reply::press(ui::Answer::Ok)).in("CDlgInputPin");
}

inline Bytes bytesOfFile(const std::filesystem::path& path) { return bytesOf(readFile(path)); }
inline const unsigned char* data(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace vz::test::pellix
