#include "ui/window.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QVariant>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "ui/gui_thread.h"

namespace vz::ui {
namespace {

// Dynamic property of a window whose empty caption is kept empty on screen.
constexpr char kKeepsEmptyTitleProperty[] = "vzKeepsEmptyTitle";

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply == nullptr ? static_cast<xcb_atom_t>(XCB_ATOM_NONE) : reply->atom;
}

// Qt writes the application's name into _NET_WM_NAME, the title window
// managers show, when a window's title is empty; this writes an empty one
// over it. WM_NAME, which Qt leaves empty, is set empty as well.
void clearX11Title(QWidget& window) {
  if (qGuiApp == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 == nullptr ? nullptr : x11->connection();
  if (connection == nullptr || window.windowHandle() == nullptr) return;  // no window yet
  const auto id = static_cast<xcb_window_t>(window.windowHandle()->winId());
  const xcb_atom_t netWmName = internAtom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
  if (netWmName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, netWmName, utf8, 8, 0, nullptr);
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection);
}

// Clears the title again whenever Qt may have written one: when the window
// gets its platform window, before it is mapped (Show), and when its caption
// changes to empty.
class EmptyTitleKeeper : public QObject {
 public:
  explicit EmptyTitleKeeper(QWidget& window) : QObject(&window), window_(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == &window_ && window_.windowTitle().isEmpty() &&
        (type == QEvent::Show || type == QEvent::WinIdChange || type == QEvent::WindowTitleChange)) {
      clearX11Title(window_);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget& window_;
};

void keepEmptyTitleEmpty(QWidget& window) {
  if (window.property(kKeepsEmptyTitleProperty).toBool()) return;
  window.setProperty(kKeepsEmptyTitleProperty, true);
  window.installEventFilter(new EmptyTitleKeeper(window));
  if (window.windowTitle().isEmpty() && window.isVisible()) clearX11Title(window);
}

}  // namespace

void markAutonomous(QWidget& window) { window.setProperty(kAutonomousProperty, true); }

bool isAutonomous(const QWidget& window) { return window.property(kAutonomousProperty).toBool(); }

int runModal(QDialog& dialog) {
  requireGuiThread("a modal window");
  keepEmptyTitleEmpty(dialog);
  return dialog.exec();
}

void setCaption(QWidget& window, const std::string& caption) {
  keepEmptyTitleEmpty(window);
  window.setWindowTitle(QString::fromStdString(caption));
}

std::string shownTitle(const QWidget& window) {
  const QString caption = window.windowTitle();
  if (caption.isEmpty()) {
    if (window.property(kKeepsEmptyTitleProperty).toBool()) return {};
    return QCoreApplication::applicationName().toStdString();
  }
  // Qt appends the display name only when the host set one (it then differs
  // from the application's name, which it defaults to).
  const QString display = QGuiApplication::applicationDisplayName();
  if (display != QCoreApplication::applicationName() && !caption.endsWith(display)) {
    return (caption + QStringLiteral(" \u2014 ") + display).toStdString();
  }
  return caption.toStdString();
}

QIcon programIcon(const QString& pattern) {
  QIcon icon;
  for (int size : {16, 32, 48, 256}) icon.addFile(pattern.arg(size));
  return icon;
}

void identifyProgram(const QString& desktopName, const QString& iconPattern) {
  QGuiApplication::setDesktopFileName(desktopName);
  QGuiApplication::setWindowIcon(programIcon(iconPattern));
}

}  // namespace vz::ui
