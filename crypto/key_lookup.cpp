/*
 * Finds the keys for envelopes and signatures and the name a file is recorded under.
 * privateKeyForCertificate scans the present keys' store for a byte-exact certificate and wraps
 * that entry in a TokenPrivateKey with askPin. sharedKey copies the caller's fixed-size key, and
 * recordedFileName drops the directory and converts to GBK when it can.
 */
#include "crypto/key_lookup.h"

#include <algorithm>
#include <filesystem>

#include "common/gbk.h"
#include "crypto/cert_store.h"
#include "crypto/module_state.h"
#include "crypto/pin_dialog.h"
#include "crypto/selection.h"
#include "crypto/token_key.h"

namespace vz::pellix {

std::unique_ptr<vz::crypto::PrivateKey> privateKeyForCertificate(std::span<const std::uint8_t> certificate) {
  for (StoreEntry& entry : readStoreOfPresentKeys()) {
    if (std::equal(entry.certificate.begin(), entry.certificate.end(), certificate.begin(), certificate.end())) {
      return std::make_unique<TokenPrivateKey>(std::move(entry), askPin);
    }
  }
  fail(vz::crypto::Code::CertificateNotFound);
}

std::optional<vz::crypto::SessionKey> sharedKey(const unsigned char* key) {
  if (key == nullptr) return std::nullopt;
  return vz::crypto::SessionKey(std::span<const std::uint8_t, vz::crypto::SessionKey::kSize>(key, vz::crypto::SessionKey::kSize));
}

std::string recordedFileName(const char* path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return vz::utf8ToGbk(name).value_or(name);
}

}  // namespace vz::pellix
