// The GUI thread: widgets live on it alone. Worker threads reach it through
// queued calls.
#pragma once

#include <functional>
#include <stdexcept>

class QObject;

namespace vz::ui {

// A window or widget operation attempted off the GUI thread (a programming
// error: the caller should queue the call with postToGui or callOnGui).
class WrongThread : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// True when a Qt application exists and this is its thread.
bool onGuiThread();

// Throws WrongThread naming what was attempted unless onGuiThread().
void requireGuiThread(const char* what);

// Queues fn to run on the GUI thread's event loop and returns at once. The
// call is dropped when context is destroyed before it runs; context must
// live on the GUI thread. Returns false when there is no application.
bool postToGui(QObject* context, std::function<void()> fn);

// Runs fn on the GUI thread and waits for it: at once when called on the GUI
// thread, else through the event loop. An exception thrown by fn reaches the
// caller. The GUI thread must not be waiting for the calling thread. Throws
// WrongThread when there is no application.
void callOnGui(const std::function<void()>& fn);

}  // namespace vz::ui
