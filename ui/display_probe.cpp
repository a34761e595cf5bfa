/*
 * Decides which display Qt would use from QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY, and checks
 * that it can be reached, with one deadline for the probe sockets and their waits, so that a
 * missing or silent server is reported as text before Qt meets it. For X it parses the display
 * name, reaches the server's socket directly, sends a setup and waits for an answer, and only then
 * opens a real xcb connection, which is returned to the caller. For Wayland it connects to the
 * compositor's socket and looks for Qt's Wayland plug-in.
 */
#include "ui/display_probe.h"

#include <QDir>
#include <QLibraryInfo>
#include <QtGlobal>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/unique_fd.h"

namespace vz::ui {

const char* const kNoDisplayText = "无法显示窗口：没有图形显示（DISPLAY、WAYLAND_DISPLAY 与 QT_QPA_PLATFORM 均未设置）";

namespace {

using Clock = std::chrono::steady_clock;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Past the deadline this is 0, so poll returns at once instead of blocking.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (ready > 0) return true;
    // An interrupted poll is retried with the time left recomputed; a timeout or any other error
    // gives false.
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A connected stream socket, or an invalid one when the peer cannot be reached in time.
UniqueFd connectWithin(const sockaddr* address, socklen_t length, int family, Clock::time_point deadline) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), address, length) == 0) return fd;
  // A connect still under way (EINPROGRESS or EAGAIN) is finished by waiting until the socket is
  // writable and then reading SO_ERROR.
  if (errno != EINPROGRESS && errno != EAGAIN) return {};
  if (!waitFor(fd.get(), POLLOUT, deadline)) return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  return fd;
}

UniqueFd connectUnix(const std::string& path, bool abstract, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // the abstract name starts with a zero byte
  // The check leaves room for the terminating zero of a path name, and since the address was
  // zeroed that byte is already in place.
  if (path.size() + offset >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name's length counts its leading zero but no terminator, while a path's length
  // counts its terminator: for "/tmp/.X11-unix/X0" (17 bytes) both come to the header offset plus
  // 18.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0u : 1u));
  return connectWithin(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX, deadline);
}

UniqueFd connectTcp(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // With no family in hints, IPv4 and IPv6 addresses are both tried, in the order getaddrinfo
  // gives them.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // All addresses share the one deadline, so a slow first address leaves less time for the next.
    if (UniqueFd fd = connectWithin(entry->ai_addr, entry->ai_addrlen, entry->ai_family, deadline)) return fd;
  }
  return {};
}

// Sends an X connection setup without credentials and waits for the first
// byte of the server's answer: Failed (0), Success (1) or Authenticate (2)
// all show a server that speaks.
bool xServerAnswers(int fd, Clock::time_point deadline) {
  static const unsigned char kSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the host process.
  if (::send(fd, kSetup, sizeof kSetup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSetup)) return false;
  if (!waitFor(fd, POLLIN, deadline)) return false;
  unsigned char status = 0xFF;
  return ::recv(fd, &status, 1, 0) == 1 && status <= 2;
}

UniqueFd connectX(const std::string& host, int display, Clock::time_point deadline) {
  // An empty host or "unix" means a local server, tried first on the abstract socket and then on
  // the path; any other host is reached over TCP, so display 2 goes to port 6002.
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    if (UniqueFd fd = connectUnix(path, true, deadline)) return fd;
    return connectUnix(path, false, deadline);
  }
  return connectTcp(host, 6000 + display, deadline);
}

// Nothing when the X display answers and xcb can connect to it with the
// user's credentials (that connection then held in held).
std::string checkX(const std::string& name, Clock::time_point deadline, std::shared_ptr<xcb_connection_t>& held) {
  const std::string unreachable = "无法显示窗口：图形显示 " + name + " 无法连接或没有应答";
  char* host = nullptr;
  int display = 0;
  int screen = 0;
  if (xcb_parse_display(name.c_str(), &host, &display, &screen) == 0) {
    return "无法显示窗口：DISPLAY 的值 " + name + " 无法识别";
  }
  const std::string hostName = host != nullptr ? host : "";
  // xcb_parse_display allocates the host name with malloc, so it is copied and then freed before
  // any return.
  std::free(host);
  const UniqueFd probe = connectX(hostName, display, deadline);
  if (!probe || !xServerAnswers(probe.get(), deadline)) return unreachable;
  // The server speaks: now a real connection with the user's credentials, as
  // Qt will make it (while the probe still holds the server from resetting).
  std::shared_ptr<xcb_connection_t> connection(xcb_connect(name.c_str(), nullptr), &xcb_disconnect);
  const bool usable = xcb_connection_has_error(connection.get()) == 0 &&
                      screen < xcb_setup_roots_length(xcb_get_setup(connection.get()));
  if (!usable) return "无法显示窗口：图形显示 " + name + " 拒绝了连接";
  // held keeps this connection open after the probe socket closes; the shared_ptr disconnects it
  // when the last holder lets go.
  held = std::move(connection);
  return {};
}

std::string checkWayland(const std::string& name, Clock::time_point deadline) {
  const std::string runtimeDir = environment("XDG_RUNTIME_DIR");
  // A relative name is looked up under XDG_RUNTIME_DIR, so "wayland-0" becomes that directory plus
  // "/wayland-0"; checkDisplay passes only a set WAYLAND_DISPLAY, so name is not empty.
  const std::string path = name.front() == '/' ? name : runtimeDir + "/" + name;
  if (name.front() != '/' && runtimeDir.empty()) return "无法显示窗口：找不到 Wayland 显示 " + name + "（XDG_RUNTIME_DIR 未设置）";
  if (!connectUnix(path, false, deadline)) return "无法显示窗口：Wayland 显示 " + name + " 无法连接";
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
  // A reachable compositor is of no use without the plug-in Qt loads for it, so its absence is
  // reported before Qt starts.
  if (platforms.entryList({"libqwayland*"}).isEmpty()) return "无法显示窗口：没有安装 Qt 的 Wayland 平台插件";
  return {};
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

DisplayCheck checkDisplay(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string platform = environment("QT_QPA_PLATFORM");
  const std::string x = environment("DISPLAY");
  const std::string wayland = environment("WAYLAND_DISPLAY");
  // A platform that needs no display server (offscreen, vnc, ...) is the environment's own choice.
  if (!platform.empty() && !startsWith(platform, "xcb") && !startsWith(platform, "wayland")) {
    return {DisplayChoice{}, {}};  // nothing to hold
  }
  // With no platform set, DISPLAY wins over WAYLAND_DISPLAY when both are set.
  const bool wantX = startsWith(platform, "xcb") || (platform.empty() && !x.empty());
  const bool wantWayland = startsWith(platform, "wayland") || (platform.empty() && x.empty() && !wayland.empty());
  // A platform is chosen only when QT_QPA_PLATFORM is unset; when it is set, the choice stays
  // empty and Qt reads the variable itself.
  const std::string chosen = platform.empty() ? (wantX ? "xcb" : "wayland") : std::string();
  std::string error;
  std::shared_ptr<xcb_connection_t> held;
  if (wantX) {
    error = x.empty() ? "无法显示窗口：QT_QPA_PLATFORM 要求 X 显示，但 DISPLAY 未设置" : checkX(x, deadline, held);
  } else if (wantWayland) {
    error = wayland.empty() ? "无法显示窗口：QT_QPA_PLATFORM 要求 Wayland 显示，但 WAYLAND_DISPLAY 未设置"
                            : checkWayland(wayland, deadline);
  } else {
    // This is reached only when QT_QPA_PLATFORM and both display variables are unset.
    error = kNoDisplayText;
  }
  if (!error.empty()) return {std::nullopt, error};
  return {DisplayChoice{chosen, std::move(held)}, {}};
}

}  // namespace vz::ui
