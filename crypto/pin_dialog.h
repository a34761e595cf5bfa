// The PIN window of the token provider: asks for the user PIN of one USB key.
#pragma once

#include <optional>

#include "crypto/token_key.h"

namespace vz::pellix {

// Nothing when the user cancels.
std::optional<SecretPin> askPin(const PinRequest& request);

}  // namespace vz::pellix
