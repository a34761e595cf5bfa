// The plug-in's own warning box. Where its windows open (the host's Qt GUI
// thread, or a Qt application the plug-in keeps for a host without one) is
// vz::ui::withWindows.
#pragma once

#include <string>

namespace vz::yastel {

// A warning box with the plug-in's empty caption; nothing when no window can be shown.
void warn(const std::string& text);

}  // namespace vz::yastel
