/*
 * Holds the process-wide module state and the single static buffer that failure texts are copied
 * into.
 */
#include "crypto/module_state.h"

#include <cstring>

#include "crypto/text_util.h"
#include "ui/application_scope.h"

namespace vz::pellix {
namespace {

char messageBuffer[kMessageBufferSize];

}  // namespace

ModuleState& moduleState() {
  // A function-local static, built on first use and shared by every export.
  static ModuleState state;
  return state;
}

const char* setMessage(std::string_view text) {
  // Zeroed first, and at most size-1 bytes are copied, so the last byte always stays a terminator.
  std::memset(messageBuffer, 0, sizeof messageBuffer);
  if (text.empty()) text = vz::crypto::kUnknownErrorText;
  std::memcpy(messageBuffer, text.data(), fittingLength(text, sizeof messageBuffer - 1));
  return messageBuffer;
}

const char* messageFor(const std::exception& failure) {
  // A window that the display's going away closed was no cancel of the user's.
  const auto* known = dynamic_cast<const vz::crypto::Failure*>(&failure);
  // Only a Cancelled failure is checked against a lost display, whose text then replaces the
  // cancel message.
  if (known != nullptr && known->is(vz::crypto::Code::Cancelled)) {
    if (const auto lost = vz::ui::lostDisplay()) return setMessage(*lost);
  }
  return setMessage(failure.what());
}

}  // namespace vz::pellix
