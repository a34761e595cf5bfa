// CDialog_Sel: the window in which the user chooses one of the seals on the key.
#pragma once

#include <optional>
#include <string>

#include "seals/slots/seal_slots.h"

namespace vz::yastel {

// Lists the non-empty names of slot 3, 2, 1 (in that order) and returns the
// chosen name's bytes (GBK, as the slot keeps them), or nothing when the user
// cancels. Runs on the GUI thread (see vz::ui::withWindows).
std::optional<std::string> chooseSeal(const seals::SealNames& names);

}  // namespace vz::yastel
