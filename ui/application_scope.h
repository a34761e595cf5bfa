// A library's windows in a host that may have no Qt application object (a
// signing host, a program of another toolkit): the library then makes one on
// its first window and keeps it for the rest of the process (the library
// stays loaded from then on), so that a host calling many times pays for Qt's
// start (platform plug-in, fonts, Qt's own warnings on standard error) once.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vz::ui {

class ApplicationScope {
 public:
  // Uses the host's QApplication when there is one; otherwise the library's
  // own, made now if need be, unless no window can be shown: no display, a
  // display that cannot be reached or does not answer (Qt would end the host
  // process), a kept application whose display went away, a host application
  // without widgets, or a call off the process's main thread. Then ready() is
  // false and error() says why.
  ApplicationScope();
  ApplicationScope(const ApplicationScope&) = delete;
  ApplicationScope& operator=(const ApplicationScope&) = delete;

  bool ready() const { return error_.empty(); }
  // A text for the caller's own failure; empty when ready.
  const std::string& error() const { return error_; }
  // True when the application is the library's own (kept for the process).
  bool ownsApplication() const { return owned_; }

 private:
  bool owned_ = false;
  std::string error_;
};

// The reason no window can be shown any more when the library's own
// application lost its display while windows were open: they were closed,
// and the call that showed them fails with this text. Nothing otherwise.
std::optional<std::string> lostDisplay();

// Runs fn where windows may open: on the GUI thread of the host's Qt
// application (from any thread, the caller waiting), or on the calling thread
// with the library's own application. Nothing when fn ran; otherwise, without
// running fn, the reason no window can be shown.
std::optional<std::string> withWindows(const std::function<void()>& fn);

}  // namespace vz::ui
