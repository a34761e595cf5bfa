// The crypto module's failure model: its own codes 0x9001-0x9010 with their
// fixed texts, and failures of the platform (OpenSSL, PKCS#11, files) that
// carry the platform's own text. Shared by the module and by the application
// server, so both word the same failure the same way.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vz::crypto {

enum class Code : std::uint32_t {
  BadArgument = 0x9001,
  NoCertificate = 0x9002,
  Cancelled = 0x9003,
  BadSignResult = 0x9004,
  DigestMismatch = 0x9005,
  CertificateTooLong = 0x9006,
  OutOfMemory = 0x9007,
  ResultTooLong = 0x9008,
  MissingKey = 0x9009,
  BadEnvelope = 0x900A,
  CertificateNotFound = 0x900B,
  FileError = 0x900C,
  TargetExists = 0x900D,
  BadCiphertextLength = 0x900E,
  NoFileName = 0x900F,  // has no text of its own: users see the unknown-error text
  WrongType = 0x9010,
};

// Shown where nothing else has a text.
inline constexpr std::string_view kUnknownErrorText = "未知错误";

// The fixed text of a module code; empty for 0x900F and for values that are
// not module codes.
std::string_view codeText(std::uint32_t code);

class Failure : public std::runtime_error {
 public:
  // A module failure; what() is its fixed text (or the unknown-error text).
  explicit Failure(Code code);
  // A platform failure; what() is the platform's text.
  static Failure platform(std::string text);

  // The module code, or 0 for a platform failure.
  std::uint32_t code() const { return code_; }
  bool is(Code code) const { return code_ == static_cast<std::uint32_t>(code); }

 private:
  Failure(std::uint32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
  std::uint32_t code_;
};

// "<what>失败：<system text of errno>" for a failed file call.
Failure fileFailure(std::string_view what, int error);

}  // namespace vz::crypto
