// CDlgChooseCert: the window in which the user picks one of several
// certificates by double-clicking its line and confirming with OK.
#pragma once

#include <optional>
#include <vector>

#include "crypto/cert_choice.h"

namespace vz::pellix {

// Shows the window modally; the row double-clicked before OK, or nothing.
std::optional<std::size_t> runChooseCertDialog(const std::vector<ChoiceRow>& rows);

}  // namespace vz::pellix
