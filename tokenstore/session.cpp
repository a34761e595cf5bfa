// Enumerating keys, opening one, its serial number and its PIN.
#include <cstring>

#include "common/usb_keys.h"
#include "tokenstore/Olbrith.h"
#include "tokenstore/cryptoki.h"

namespace vz::olbrith {
namespace {

// The last successful OpenDevice. A flag rather than "slot 0 means none":
// 0 is a valid slot identifier for a PKCS#11 module.
struct OpenDeviceState {
  bool opened = false;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};
OpenDeviceState openDevice;

void copySerial(const CK_TOKEN_INFO& info, char* out) {
  std::memcpy(out, info.serialNumber, OLBRITH_SERIAL_LENGTH);
  out[OLBRITH_SERIAL_LENGTH] = '\0';
}

// The first bytes of the serial field, as many as the given text has, equal
// that text; a text longer than the field matches nothing.
bool serialMatches(const CK_TOKEN_INFO& info, const char* serial) {
  const std::size_t length = std::strlen(serial);
  return length <= OLBRITH_SERIAL_LENGTH && std::memcmp(info.serialNumber, serial, length) == 0;
}

}  // namespace
}  // namespace vz::olbrith

using namespace vz::olbrith;
namespace pkcs11 = vz::pkcs11;

int ListToken(char** serials, unsigned long* count) {
  if (serials == nullptr || count == nullptr || cryptoki() == nullptr) return 0;
  pkcs11::Initialization init(cryptoki());
  if (init.rv() != CKR_OK) return 0;  // also while a key is open: the module is initialised then
  std::vector<pkcs11::UsbKey> keys;
  const CK_RV rv = pkcs11::usbKeys(cryptoki(), keys);
  for (std::size_t i = 0; i < keys.size() && i < OLBRITH_LIST_BUFFERS; ++i) {  // on failure, those read before
    if (serials[i] != nullptr) copySerial(keys[i].token, serials[i]);
  }
  if (rv != CKR_OK) return 0;
  *count = keys.size();
  return 1;
}

int OpenDevice(unsigned long* session, const char* serial) {
  if (session == nullptr || serial == nullptr || cryptoki() == nullptr) return 0;
  pkcs11::Initialization init(cryptoki());
  if (init.rv() != CKR_OK) return 0;
  std::vector<pkcs11::UsbKey> keys;
  if (pkcs11::usbKeys(cryptoki(), keys, pkcs11::Unreadable::Skipped) != CKR_OK) return 0;
  for (const pkcs11::UsbKey& key : keys) {
    if (!serialMatches(key.token, serial)) continue;
    // The session stays open until CloseDevice finalises the module.
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (cryptoki()->C_OpenSession(key.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle) != CKR_OK) continue;
    openDevice = {true, key.slot, handle};
    *session = handle;
    init.keep();
    return 1;
  }
  return 0;
}

int CloseDevice(unsigned long /*session*/) {
  // Closes every session of the process; the open-device state keeps its values.
  if (CK_FUNCTION_LIST* p11 = cryptoki()) p11->C_Finalize(nullptr);
  return 1;
}

int GetCardID(unsigned long session, char* serial, unsigned long* length) {
  if (serial == nullptr || length == nullptr) return 0;
  if (!openDevice.opened || session != openDevice.session) return 0;
  CK_TOKEN_INFO info{};
  if (cryptoki()->C_GetTokenInfo(openDevice.slot, &info) != CKR_OK) return 0;
  copySerial(info, serial);
  *length = OLBRITH_SERIAL_LENGTH;
  return 1;
}

int VerifyPin(unsigned long session, const unsigned char* pin, unsigned char pinLength) {
  if (pin == nullptr || cryptoki() == nullptr) return 0;
  // Changing the user PIN to itself makes the token check it without a login.
  auto* bytes = const_cast<CK_UTF8CHAR*>(pin);
  return cryptoki()->C_SetPIN(session, bytes, pinLength, bytes, pinLength) == CKR_OK ? 1 : 0;
}
