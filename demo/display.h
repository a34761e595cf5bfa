// Whether real windows can open: a display the environment names that
// answers a connection, not just a variable that is set.
#pragma once

#include <optional>
#include <string>

namespace vz::demo {

// "X11 display :0" or "Wayland display wayland-0" when one answers; nothing otherwise.
std::optional<std::string> reachableDisplay();

}  // namespace vz::demo
