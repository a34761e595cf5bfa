#include "ui/application_scope.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <QWidget>
#include <glib.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "ui/display_probe.h"
#include "ui/gui_thread.h"

#include <dlfcn.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vz::ui {
namespace {

// Qt's application object belongs on the process's first thread.
bool onProcessMainThread() {
#if defined(__linux__)
  return syscall(SYS_gettid) == getpid();
#else
  return true;
#endif
}

// An X connection that broke (the server died or was cut off). Qt's xcb
// plug-in ends the process with exit(1) the next time it handles events on
// such a connection, so no window may be opened on it.
bool displayLost(const QCoreApplication* application) {
  const auto* gui = qobject_cast<const QGuiApplication*>(application);
  if (gui == nullptr) return false;
  const auto* x11 = gui->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr && x11->connection() != nullptr && xcb_connection_has_error(x11->connection()) != 0;
}

// Qt's xcb plug-in ends the process (exit(1)) the next time it handles
// events on a broken X connection, and no handler can stop it. Whenever the
// default GLib main context runs (Qt's GLib dispatcher in one of the
// library's modal loops, or the loop of a host of another toolkit between
// calls), this watch looks first: at a priority above all of
// Qt's sources it notices the broken connection, removes the plug-in's event
// source so that Qt never handles events on that connection again, and hides
// the windows, which ends their loops. The host lives; the call that showed
// the window fails, and so do later ones (displayLost()).
class DisplayWatch {
 public:
  // Whether the watch closed the library's windows: their calls fail.
  static bool fired() { return fired_; }

  // Returns the watch's id for detach(), which must come before the
  // connection goes.
  static guint attach(xcb_connection_t* connection) {
    static GSourceFuncs functions{&prepare, &check, &dispatch, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&functions, sizeof(Source));
    reinterpret_cast<Source*>(source)->connection = connection;
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_name(source, "vidozozir display watch");
    const guint id = g_source_attach(source, g_main_context_default());
    g_source_unref(source);  // the context holds it
    return id;
  }

  // A watch that fired has removed itself already.
  static void detach(guint id) {
    if (GSource* source = g_main_context_find_source_by_id(g_main_context_default(), id)) g_source_destroy(source);
  }

 private:
  struct Source {
    GSource base;
    xcb_connection_t* connection;
  };
  static inline bool fired_ = false;  // the GUI thread's alone

  static bool broken(GSource* source) { return xcb_connection_has_error(reinterpret_cast<Source*>(source)->connection) != 0; }
  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return broken(source);
  }
  static gboolean check(GSource* source) { return broken(source); }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    fired_ = true;
    removeXcbSources(g_source_get_context(source), g_source_get_id(source));
    for (QWidget* window : QApplication::topLevelWidgets()) window->hide();  // a hidden dialog's loop ends
    return G_SOURCE_REMOVE;
  }

  // The plug-in's sources are those whose code lies in the xcb plug-in; they
  // were attached with the application, before this watch.
  static void removeXcbSources(GMainContext* context, guint watchId) {
    for (guint id = 1; id < watchId; ++id) {
      GSource* source = g_main_context_find_source_by_id(context, id);
      if (source == nullptr || source->source_funcs == nullptr) continue;
      Dl_info code{};
      const auto dispatch = reinterpret_cast<const void*>(source->source_funcs->dispatch);
      if (dladdr(dispatch, &code) != 0 && code.dli_fname != nullptr &&
          std::strstr(code.dli_fname, "XcbQpa") != nullptr) {
        g_source_destroy(source);
      }
    }
  }
};

// Keeps the library that holds this code loaded until the process ends: the
// application it made runs threads of Qt's (the X event reader), which must
// not lose their code to a dlclose.
void pinThisLibrary() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<const void*>(&pinThisLibrary), &self) != 0 && self.dli_fname != nullptr) {
    (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // one reference, never given back
  }
}

// The application this copy of the dialog layer made for a host without one.
// Made on the first window and kept while its display lives. A kept
// application whose display went away is destroyed at the next call, while
// the process runs, and no other is made. At the process's end it is left as
// it is: by then Qt's own global objects are being destroyed (they were made
// after this object, so they go first), and ~QApplication would use them.
class LibraryApplication {
 public:
  ~LibraryApplication() { (void)application_.release(); }

  bool owns(const QCoreApplication* application) const { return application != nullptr && application == application_.get(); }

  std::optional<std::string> lostText() const {
    std::optional<std::string> lost = lostDisplay_;
    if (!lost && application_ != nullptr && displayLost(application_.get())) lost = displayName_;
    if (!lost) return std::nullopt;
    return "无法显示窗口：与图形显示 " + *lost + " 的连接已经中断，请重新启动程序";
  }

  // The kept application, made now if need be; null with the reason in error.
  QApplication* get(std::string& error) {
    if (application_ != nullptr && displayLost(application_.get())) {
      // Its display went away. Nothing may run on the broken connection, and
      // Qt's X connection (through Xlib) cannot be made again in this process
      // afterwards: a new application would fail to connect and end the
      // process. So windows are refused from now on, and the host lives.
      lostDisplay_ = displayName_;
      destroy();
    }
    if (const auto text = lostText()) {
      error = *text;
      return nullptr;
    }
    if (application_ != nullptr) return application_.get();
    const DisplayCheck display = checkDisplay();
    if (!display.choice) {
      error = display.error;
      return nullptr;
    }
    make(display.choice->platform);  // the checking connection is held until Qt has its own
    return application_.get();
  }

 private:
  void make(const std::string& platform) {
    const char* display = std::getenv("DISPLAY");
    displayName_ = display != nullptr ? display : "";
    // QApplication keeps references to argc and argv for its whole life and
    // takes the options it understands out of them.
    platform_ = platform;
    arguments_ = {name_.data(), option_.data(), platform_.data(), nullptr};
    argc_ = platform_.empty() ? 1 : 3;
    if (platform_.empty()) arguments_[1] = nullptr;
    application_ = std::make_unique<QApplication>(argc_, arguments_.data());
    pinThisLibrary();
    if (const auto* x11 = application_->nativeInterface<QNativeInterface::QX11Application>()) {
      if (x11->connection() != nullptr) watch_ = DisplayWatch::attach(x11->connection());
    }
  }

  void destroy() {
    // Objects that asked for deferred deletion go before the application.
    if (!displayLost(application_.get())) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (watch_ != 0) DisplayWatch::detach(std::exchange(watch_, 0));  // it looks at the application's connection
    application_.reset();
  }

  std::string name_ = "vidozozir";
  std::string option_ = "-platform";
  std::string platform_;
  std::array<char*, 4> arguments_{};
  int argc_ = 1;
  std::unique_ptr<QApplication> application_;
  std::string displayName_;
  std::optional<std::string> lostDisplay_;
  guint watch_ = 0;  // the display watch's GLib source
};

LibraryApplication& libraryApplication() {
  static LibraryApplication application;
  return application;
}

}  // namespace

ApplicationScope::ApplicationScope() {
  QCoreApplication* existing = QCoreApplication::instance();
  if (existing != nullptr && !libraryApplication().owns(existing)) {
    if (qobject_cast<QApplication*>(existing) == nullptr) {
      error_ = "无法显示窗口：宿主程序的 Qt 应用对象不支持窗口（需要 QApplication）";
    } else if (displayLost(existing)) {
      error_ = "无法显示窗口：图形显示的连接已经中断";
    }
    return;
  }
  if (!onProcessMainThread()) {
    error_ = "无法显示窗口：宿主程序没有 Qt 应用对象，且调用不在进程的主线程上";
    return;
  }
  owned_ = libraryApplication().get(error_) != nullptr;
}

std::optional<std::string> lostDisplay() {
  // Only a display lost while a window was open: one lost after the windows
  // closed by themselves leaves their results as they are.
  if (!DisplayWatch::fired()) return std::nullopt;
  return libraryApplication().lostText();
}

std::optional<std::string> withWindows(const std::function<void()>& fn) {
  QCoreApplication* existing = QCoreApplication::instance();
  if (existing != nullptr && !libraryApplication().owns(existing)) {
    const ApplicationScope host;
    if (!host.ready()) return host.error();
    callOnGui(fn);  // the host's GUI thread, wherever the call came from
    return std::nullopt;
  }
  const ApplicationScope application;
  if (!application.ready()) return application.error();
  fn();
  return lostDisplay();  // a window of fn's that the display's going away closed
}

}  // namespace vz::ui
