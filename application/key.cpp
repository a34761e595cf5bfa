/*
 * Finds the single plugged-in key and opens it for one step. OpenKey lists the keys, requires
 * exactly one and opens a session on it; if any stage fails it keeps a KeyFault instead, and it
 * closes the session when destroyed. readKeySerial and verifyKeyPin each build their own OpenKey,
 * stop at its fault, and otherwise make one call on its session.
 */
#include "application/key.h"

#include <array>
#include <cstring>
#include <limits>

#include "application/messages.h"
#include "tokenstore/Olbrith.h"

namespace vz::application {
namespace {

// Room for each listed serial, as the programs give it.
constexpr std::size_t kListBufferBytes = 500;
constexpr std::size_t kSerialBufferBytes = 100;

// The one key plugged in, open while this lives.
class OpenKey {
 public:
  OpenKey() {
    // Each list slot gets its own zeroed buffer. count goes in as the number of slots and comes
    // back as the number of keys found.
    std::array<std::array<char, kListBufferBytes>, OLBRITH_LIST_BUFFERS> buffers{};
    std::array<char*, OLBRITH_LIST_BUFFERS> serials{};
    for (std::size_t i = 0; i < serials.size(); ++i) serials[i] = buffers[i].data();
    unsigned long count = OLBRITH_LIST_BUFFERS;
    if (ListToken(serials.data(), &count) != 1) {
      fault_ = KeyFault{text::kListFailed};
    } else if (count == 0) {
      fault_ = KeyFault{text::kNoKey};
    } else if (count > 1) {
      fault_ = KeyFault{text::kSeveralKeys};
    } else if (OpenDevice(&session_, serials[0]) != 1) {
      fault_ = KeyFault{text::kOpenFailed};
    } else {
      open_ = true;
    }
  }
  ~OpenKey() {
    // Only a session that really opened is closed; a constructor that stopped at a fault leaves
    // open_ false.
    if (open_) CloseDevice(session_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  const std::optional<KeyFault>& fault() const { return fault_; }
  unsigned long session() const { return session_; }

 private:
  unsigned long session_ = 0;
  bool open_ = false;
  std::optional<KeyFault> fault_;
};

}  // namespace

KeySerial readKeySerial() {
  const OpenKey key;
  if (key.fault()) return KeySerial{{}, key.fault()};
  std::array<char, kSerialBufferBytes> serial{};
  unsigned long length = serial.size();
  // A failed read gives a fault without text, so the caller shows only its general serial message.
  if (GetCardID(key.session(), serial.data(), &length) != 1) return KeySerial{{}, KeyFault{}};
  // Trailing padding blanks are kept; the text ends at the first NUL or at the buffer's end.
  return KeySerial{std::string(serial.data(), strnlen(serial.data(), serial.size())), std::nullopt};
}

std::optional<KeyFault> verifyKeyPin(const std::string& pin) {
  // The module takes the length as one unsigned char, so a PIN over 255 bytes is refused before
  // the key is opened.
  if (pin.size() > std::numeric_limits<unsigned char>::max()) return KeyFault{text::kPinRefused};
  const OpenKey key;
  if (key.fault()) return key.fault();
  const auto* bytes = reinterpret_cast<const unsigned char*>(pin.data());
  if (VerifyPin(key.session(), bytes, static_cast<unsigned char>(pin.size())) != 1) return KeyFault{text::kPinRefused};
  return std::nullopt;
}

}  // namespace vz::application
