// The SIGNVAL of a signed request (outside bytes): strict Base64, the sign
// result, its signing time and the signature check, with the demo PKI as
// the server's trust. The first byte picks whether the rest is taken as the
// SIGNVAL text or as the decoded sign result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "appserver/trust.h"
#include "common/base64.h"
#include "common/config.h"

using namespace vz::appserver;

namespace {

const ServerKeys& keys() {
  static const ServerKeys loaded =
      loadServerKeys(vz::config::caRootBase64(), vz::config::platformCertBase64(), VZ_FUZZ_PLATFORM_KEY);
  return loaded;
}

// The seeds are signed at this time; the fuzzer's clock stands still there.
std::time_t seedTime() {
  static const std::time_t t = *parseSigningTime("2026-01-01 00:00:00");
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string signValue =
      data[0] & 1 ? vz::base64::encode(rest) : std::string(rest);
  parseSigningTime(rest);
  try {
    const VerifiedSignature verified =
        verifyChallengeSignature(signValue, "1111111111", keys(), seedTime(), std::chrono::seconds(900));
    if (verified.certificate.empty()) __builtin_trap();
  } catch (const Refusal&) {
  }
  return 0;
}
