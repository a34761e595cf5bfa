/*
 * Maps the module's codes to their fixed texts and builds Failure exceptions from them. A module
 * Failure looks its text up in a table, falling back to the unknown-error text. A platform Failure
 * carries code 0 and the caller's own text.
 */
#include "crypto/core/failure.h"

#include <cstring>

namespace vz::crypto {
namespace {

struct CodeText {
  Code code;
  std::string_view text;
};

// The order of entries does not matter, because codeText scans them all in turn; a code listed
// twice would get its first text.
constexpr CodeText kCodeTexts[] = {
    {Code::BadArgument, "错误的参数值"},
    {Code::NoCertificate, "未找到任何证书"},
    {Code::Cancelled, "操作被放弃"},
    {Code::BadSignResult, "签名值错误"},
    {Code::DigestMismatch, "明文数据与签名时数据不一致"},
    {Code::CertificateTooLong, "证书长度超过4K"},
    {Code::OutOfMemory, "分配内存失败"},
    {Code::ResultTooLong, "返回值长度大于为其分配的内存长度"},
    {Code::MissingKey, "缺少加密或解密密码"},
    {Code::BadEnvelope, "对称加密数据格式错误"},
    {Code::CertificateNotFound, "当前系统中找不到指定证书"},
    {Code::FileError, "指定的文件不存在或无法操作此文件"},
    {Code::TargetExists, "指定被创建的文件已经存在"},
    {Code::BadCiphertextLength, "错误的密文长度"},
    {Code::WrongType, "错误的数据类型"},
};

// Used by the Failure(Code) constructor so that what() is never empty, since kUnknownErrorText is
// not empty.
std::string textOrUnknown(std::uint32_t code) {
  const std::string_view text = codeText(code);
  return std::string(text.empty() ? kUnknownErrorText : text);
}

}  // namespace

// The parameter takes any number, so a value that is not a module code, such as 0x9011 or 0,
// simply matches nothing and yields an empty view.
std::string_view codeText(std::uint32_t code) {
  for (const auto& entry : kCodeTexts) {
    if (static_cast<std::uint32_t>(entry.code) == code) return entry.text;
  }
  return {};
}

Failure::Failure(Code code)
    : std::runtime_error(textOrUnknown(static_cast<std::uint32_t>(code))), code_(static_cast<std::uint32_t>(code)) {}

Failure Failure::platform(std::string text) {
  // Code 0 matches no Code value, so is() is false for every Code on a platform failure.
  if (text.empty()) text = kUnknownErrorText;
  return Failure(0, text);
}

Failure fileFailure(std::string_view what, int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return Failure::platform(std::string(what) + "失败：" + text);
}

}  // namespace vz::crypto
