#include "crypto/module_state.h"

#include <cstring>

#include "crypto/text_util.h"

namespace vz::pellix {
namespace {

char messageBuffer[kMessageBufferSize];

}  // namespace

ModuleState& moduleState() {
  static ModuleState state;
  return state;
}

const char* setMessage(std::string_view text) {
  std::memset(messageBuffer, 0, sizeof messageBuffer);
  if (text.empty()) text = vz::crypto::kUnknownErrorText;
  std::memcpy(messageBuffer, text.data(), fittingLength(text, sizeof messageBuffer - 1));
  return messageBuffer;
}

const char* messageFor(const std::exception& failure) { return setMessage(failure.what()); }

}  // namespace vz::pellix
