// The ten exports of libYastel.so. No exception crosses into the host: a
// failure inside the plug-in is a result of 0.
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/config.h"
#include "crypto/Pellix.h"
#include "plugin/Yastel.h"
#include "plugin/sign_picture.h"
#include "plugin/windows.h"
#include "tokenstore/Olbrith.h"

namespace {

constexpr char kCardType[YASTEL_CARD_TYPE_LENGTH] = {'Z', 'R', 'U', 'P', '\0'};
// The provider and container name places given to the certificate choice.
constexpr std::size_t kNamePlace = 300;

template <typename Fn>
int guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return 0;
  }
}

int loadSigningCertificate(unsigned char** certificate, unsigned long* length) {
  if (certificate == nullptr || length == nullptr) return 0;
  const std::string root = vz::config::caRootBase64();
  std::array<char, kNamePlace> provider{}, container{};
  std::array<unsigned char, YASTEL_CERTIFICATE_CAPACITY> der{};
  std::uint32_t providerType = 0, keySpec = 0, derLength = 0;
  try {
    ORVSelCert(PELLIX_KEY_USE_SIGNING, PELLIX_FILTER_ISSUER, root.c_str(), static_cast<std::uint32_t>(root.size()),
               provider.data(), container.data(), &providerType, &keySpec, der.data(), &derLength);
  } catch (const char* message) {
    vz::yastel::warn(message);
    return 0;
  }
  if (derLength == 0 || derLength > der.size()) return 0;
  if (*certificate == nullptr) {
    // The host owns this buffer (free()); the plug-in keeps no pointer to it.
    auto* own = static_cast<unsigned char*>(std::malloc(derLength));
    if (own == nullptr) return 0;
    *certificate = own;
  }
  std::memcpy(*certificate, der.data(), derLength);
  *length = derLength;
  return 1;
}

}  // namespace

extern "C" {

int ORVCardType(unsigned long, char* cardType) {
  if (cardType == nullptr) return 0;
  std::memcpy(cardType, kCardType, sizeof kCardType);
  return 1;
}

int ORVCloseDevice(unsigned long session) { return CloseDevice(session); }

int ORVGetAuthInfo(unsigned long, std::uint32_t* value, unsigned long) {
  if (value == nullptr) return 0;
  *value = 0;
  return 1;
}

// One entry point under two names.
int ORVGetAuthInfoForSignal(unsigned long, std::uint32_t*, unsigned long) __attribute__((alias("ORVGetAuthInfo")));

int ORVListToken(char** serials, unsigned long* count) { return ListToken(serials, count); }

int ORVLoadCert(unsigned long, unsigned long) { return 0; }

int ORVLoadCertEx(unsigned long, unsigned char** certificate, unsigned long* length) {
  return guarded([&] { return loadSigningCertificate(certificate, length); });
}

int ORVModifyPin(unsigned long) { return 0; }

int ORVOpenDevice(unsigned long* session, const char* serial) { return OpenDevice(session, serial); }

int ORVReadSignPic(unsigned long session, unsigned char* picture, unsigned long* length) {
  return guarded([&] { return vz::yastel::readSignPicture(session, picture, length); });
}

}  // extern "C"
