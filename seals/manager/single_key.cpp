/*
 * Opens the one connected key. open enumerates key serials, refuses zero or several keys, and
 * opens a session. The returned SingleKey closes that session when it is destroyed, and a move
 * hands the duty to the new object. readKeySerial opens a key just long enough to read its serial,
 * and turns every failure into one warning.
 */
#include "seals/manager/single_key.h"

#include <array>
#include <cstring>

#include "seals/manager/messages.h"
#include "tokenstore/Olbrith.h"

namespace vz::seals {
namespace {

// Room for four serial strings, as the key enumeration is given.
constexpr std::size_t kSerialBufferBytes = 500;
// The buffer a serial number is read into.
constexpr unsigned long kCardIdBytes = 100;

}  // namespace

std::optional<SingleKey> SingleKey::open(QWidget* parent) {
  // OLBRITH_LIST_BUFFERS buffers of 500 chars each; count passes their number in and the number of
  // keys found back.
  std::array<std::array<char, kSerialBufferBytes>, OLBRITH_LIST_BUFFERS> buffers{};
  std::array<char*, OLBRITH_LIST_BUFFERS> serials{};
  for (std::size_t i = 0; i < serials.size(); ++i) serials[i] = buffers[i].data();
  unsigned long count = OLBRITH_LIST_BUFFERS;
  // The token calls signal success by returning 1.
  if (ListToken(serials.data(), &count) != 1) {
    text::warn(parent, text::kListFailed);
    return std::nullopt;
  }
  if (count == 0) {
    text::warn(parent, text::kNoKey);
    return std::nullopt;
  }
  if (count > 1) {
    text::warn(parent, text::kSeveralKeys);
    return std::nullopt;
  }
  unsigned long session = 0;
  if (OpenDevice(&session, serials[0]) != 1) {
    text::warn(parent, text::kOpenFailed);
    return std::nullopt;
  }
  // The session now belongs to this object until it is destroyed or moved from.
  return SingleKey(session);
}

SingleKey::~SingleKey() {
  // Moved-from objects have open_ false, so each session is closed once.
  if (open_) CloseDevice(session_);
}

SingleKey::SingleKey(SingleKey&& other) noexcept : session_(other.session_), open_(other.open_) {
  other.open_ = false;
}

std::optional<std::string> SingleKey::serial() const {
  std::array<char, kCardIdBytes> buffer{};
  unsigned long length = kCardIdBytes;
  if (GetCardID(session_, buffer.data(), &length) != 1) return std::nullopt;
  // strnlen stops at the buffer's end, so an unterminated ID gives at most 100 chars; the length
  // GetCardID returns is not used.
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

std::optional<std::string> readKeySerial(QWidget* parent) {
  std::optional<std::string> serial;
  if (const auto key = SingleKey::open(parent)) serial = key->serial();
  // An empty serial counts as a failure. When the key did not open, the user sees the key's
  // warning and then kNoSerial.
  if (!serial || serial->empty()) {
    text::warn(parent, text::kNoSerial);
    return std::nullopt;
  }
  return serial;
}

}  // namespace vz::seals
