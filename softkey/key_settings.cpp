/*
 * Builds a fresh KeyRecord from KeySettings, checking each field against the token's field widths
 * and limits. A bad field throws std::invalid_argument with that field named in the text. A random
 * nonzero uid and one random data key are made, and both PIN records are derived so each wraps
 * that same data key. Generation starts at 1, and the object lists keep their empty defaults.
 */
#include "softkey/key_settings.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "softkey/pin.h"

namespace vz::softkey {
namespace {

// Compares byte counts, not characters, so a 20-character label can be refused if multibyte
// characters push it past 32 bytes.
void checkWidth(const std::string& text, std::size_t width, const char* what) {
  if (text.size() > width) {
    throw std::invalid_argument(std::string(what) + " \"" + text + "\" is longer than " + std::to_string(width) +
                                " bytes");
  }
}

PinRecord pinRecord(const std::string& pin, const char* what, const DataKey& dataKey) {
  // The length is checked before makePinRecord, so an out-of-range PIN costs no key derivation.
  if (!isAcceptablePinLength(pin.size())) {
    throw std::invalid_argument(std::string(what) + " must have " + std::to_string(kMinPinLength) + " to " +
                                std::to_string(kMaxPinLength) + " characters");
  }
  return makePinRecord(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()), dataKey);
}

std::uint64_t randomUid() {
  std::uint64_t uid = 0;
  // Redraws when zero comes up, so the uid is never 0, the KeyRecord default.
  while (uid == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&uid), sizeof uid) != 1) {
      throw std::runtime_error("no randomness for a key identity");
    }
  }
  return uid;
}

}  // namespace

KeyRecord newKeyRecord(const KeySettings& settings) {
  if (!isValidSerial(settings.serial)) {
    throw std::invalid_argument("serial \"" + settings.serial + "\" must be 1 to 16 characters of A-Z, a-z, 0-9, - and _");
  }
  checkWidth(settings.label, kLabelWidth, "label");
  checkWidth(settings.manufacturer, kManufacturerWidth, "manufacturer");
  checkWidth(settings.model, kModelWidth, "model");
  // The retry limit is bounded to 1..255; zero would also be refused later by parseKey.
  if (settings.retryLimit < 1 || settings.retryLimit > kMaxRetryLimit) {
    throw std::invalid_argument("retry limit must be 1 to " + std::to_string(kMaxRetryLimit));
  }
  KeyRecord key;
  key.uid = randomUid();
  key.generation = 1;
  key.serial = settings.serial;
  key.label = settings.label;
  key.manufacturer = settings.manufacturer;
  key.model = settings.model;
  key.retryLimit = settings.retryLimit;
  // Both PINs wrap the one data key: the SO's serves C_InitPIN.
  const DataKey dataKey = DataKey::random();
  key.userPin = pinRecord(settings.userPin, "user PIN", dataKey);
  key.soPin = pinRecord(settings.soPin, "SO PIN", dataKey);
  return key;
}

}  // namespace vz::softkey
