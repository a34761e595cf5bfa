// Where the plug-in's windows open: the host may be a Qt program (windows on
// its GUI thread) or have no Qt application at all (one is made per call).
#pragma once

#include <functional>
#include <string>

namespace vz::yastel {

// Runs fn where windows may open: on the GUI thread of the host's Qt
// application (from any thread), or on the calling thread with an application
// made for the call. False, without running fn, when no window can be shown
// (no display, or a host application that cannot show widgets).
bool withWindows(const std::function<void()>& fn);

// A warning box with the plug-in's empty caption; nothing when no window can be shown.
void warn(const std::string& text);

}  // namespace vz::yastel
