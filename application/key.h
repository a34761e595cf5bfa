// The USB key as the seal application uses it, through libOlbrith.so: the
// one key plugged in, its serial string, its PIN. The key is opened for each
// step and closed before the step returns.
#pragma once

#include <optional>
#include <string>

namespace vz::application {

// Why the key could not be used: the text to show, or none (a step that
// failed without a message of its own).
struct KeyFault {
  std::optional<std::string> text;
};

struct KeySerial {
  std::string serial;  // 16 characters, blank padding kept
  std::optional<KeyFault> fault;
};

// Enumerates the keys, requires exactly one, opens it and reads its serial.
KeySerial readKeySerial();

// Opens the one key and checks the PIN (at most 255 bytes); a fault with the
// text to show when the key is missing, cannot be opened or refuses the PIN.
std::optional<KeyFault> verifyKeyPin(const std::string& pin);

}  // namespace vz::application
