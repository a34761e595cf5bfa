// Whether a window can be shown at all, found out before any Qt object is
// made: Qt's platform plug-ins end the whole process (qFatal, exit) when the
// display they are given cannot be reached, and the process is a host that
// merely loaded one of our libraries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace vz::ui {

struct DisplayChoice {
  // The platform plug-in to ask Qt for ("xcb", "wayland"); empty when the
  // environment names one itself (QT_QPA_PLATFORM).
  std::string platform;
  // The checking X connection, to be held until Qt has made its own: an X
  // server whose last client leaves resets itself and refuses connections
  // meanwhile (Xvfb without other clients does).
  std::shared_ptr<xcb_connection_t> held;
};

// The display that the environment names, checked by talking to it: for X
// (DISPLAY) a connection that the server answers, then one that xcb opens
// with the user's credentials; for Wayland (WAYLAND_DISPLAY) a connection to
// the compositor's socket. A server that accepts but never answers is given
// up after the timeout. Either the choice, or a text that says why no window
// can be shown ("无法显示窗口：…").
struct DisplayCheck {
  std::optional<DisplayChoice> choice;
  std::string error;
};
DisplayCheck checkDisplay(std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The text when none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM is set.
extern const char* const kNoDisplayText;

}  // namespace vz::ui
