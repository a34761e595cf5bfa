// What a new software key is made of, checked against the token fields it fills.
#pragma once

#include <string>

#include "softkey/key_format.h"

namespace vz::softkey {

// Widths of the token information fields, in bytes.
inline constexpr std::size_t kLabelWidth = 32;
inline constexpr std::size_t kManufacturerWidth = 32;
inline constexpr std::size_t kModelWidth = 16;
inline constexpr unsigned kMaxRetryLimit = 255;

struct KeySettings {
  std::string serial;
  std::string label = "Demo Key";
  std::string userPin = "12345678";
  std::string soPin = "87654321";
  unsigned retryLimit = 10;
  std::string manufacturer = "Vidozozir";
  std::string model = "SoftKey";
};

// A fresh record: random uid, both PINs set, no objects. Throws
// std::invalid_argument with the field at fault in its text.
KeyRecord newKeyRecord(const KeySettings& settings);

}  // namespace vz::softkey
