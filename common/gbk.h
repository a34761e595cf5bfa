// The UI and file names are UTF-8; text that goes to the application server or
// into a seal slot is GBK. Conversion happens only at that edge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz {

// Nothing when the text cannot be represented in the target encoding.
std::optional<std::string> utf8ToGbk(std::string_view utf8);
std::optional<std::string> gbkToUtf8(std::string_view gbk);

// For display only: bytes that are not valid GBK become U+FFFD.
std::string gbkToUtf8Lossy(std::string_view gbk);

}  // namespace vz
