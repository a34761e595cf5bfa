// A library's windows in a host that may have no Qt application object (a
// signing host, a program of another toolkit): the scope makes one for the
// duration of the call and removes it afterwards.
#pragma once

#include <memory>
#include <string>

class QApplication;

namespace vz::ui {

class ApplicationScope {
 public:
  // Uses the host's QApplication when there is one; otherwise creates one,
  // unless there is no display to show windows on (no DISPLAY, no
  // WAYLAND_DISPLAY and no QT_QPA_PLATFORM), in which case Qt would abort
  // the host process: then ready() is false and error() says why.
  ApplicationScope();
  ~ApplicationScope();
  ApplicationScope(const ApplicationScope&) = delete;
  ApplicationScope& operator=(const ApplicationScope&) = delete;

  bool ready() const { return error_.empty(); }
  // A text for the caller's own failure; empty when ready.
  const std::string& error() const { return error_; }
  // True when this scope made the application and will remove it.
  bool ownsApplication() const { return owned_ != nullptr; }

 private:
  std::unique_ptr<QApplication> owned_;
  std::string error_;
};

}  // namespace vz::ui
