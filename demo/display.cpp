/*
 * Finds a graphical display the process can actually connect to, trying Wayland before X11. Each
 * check opens a real connection: a Unix socket connect for Wayland, or an xcb connection for X11,
 * and closes it again when the check returns. A display that is set but does not answer is
 * skipped, and nothing is returned when neither one answers.
 */
#include "demo/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace vz::demo {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool x11Answers(const std::string& display) {
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  // xcb_connect returns a connection object even when it fails, so its error state is checked as
  // well.
  return connection != nullptr && xcb_connection_has_error(connection.get()) == 0;
}

// WAYLAND_DISPLAY is a socket name in XDG_RUNTIME_DIR, or an absolute path.
bool waylandAnswers(const std::string& display) {
  const std::string path = display.starts_with('/') ? display : environment("XDG_RUNTIME_DIR") + "/" + display;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path together with its terminating null must fit in sun_path, hence the >= test.
  if (path.size() >= sizeof address.sun_path || !path.starts_with('/')) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::optional<std::string> reachableDisplay() {
  const std::string wayland = environment("WAYLAND_DISPLAY");
  if (!wayland.empty() && waylandAnswers(wayland)) return "Wayland display " + wayland;
  const std::string x11 = environment("DISPLAY");
  if (!x11.empty() && x11Answers(x11)) return "X11 display " + x11;
  return std::nullopt;
}

}  // namespace vz::demo
