// The module state and Base64 exports.
#include <cstring>

#include "common/base64.h"
#include "crypto/Pellix.h"
#include "crypto/module_state.h"

using namespace vz::pellix;

void ORVSetCert(std::string certificateBase64) {
  // The Base64 text is stored as given; nothing here decodes or checks it.
  guarded([&] { moduleState().currentCertificate = std::move(certificateBase64); });
}

void ORVClearCert() {
  guarded([] { moduleState().currentCertificate.clear(); });
}

std::string ORVGetSignCert() {
  // A copy of the certificate stored by the last successful verification, or empty when there was
  // none.
  return guarded([] { return moduleState().lastSignerCertificate; });
}

std::string ORVDataBase64Enc(const unsigned char* data, std::uint32_t length) {
  return guarded([&] {
    // A null or empty input gives an empty string rather than a failure.
    if (data == nullptr || length == 0) return std::string();
    return vz::base64::encode(std::span(data, length));
  });
}

void ORVDataBase64Dec(std::string text, unsigned char* out, std::uint32_t* length) {
  guarded([&] {
    require(out != nullptr && length != nullptr);
    // *length is the capacity on entry and becomes the decoded byte count on return.
    const auto result = vz::base64::decode(text, out, *length, vz::base64::ZeroEnds::AtGroupStart);
    if (!result.fitted) fail(vz::crypto::Code::ResultTooLong);
    *length = static_cast<std::uint32_t>(result.decoded);
  });
}
