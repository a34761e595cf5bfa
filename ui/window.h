// Modal windows of the deliverables and what they declare about themselves.
#pragma once

#include <QIcon>
#include <QString>
#include <string>

class QDialog;
class QWidget;

namespace vz::ui {

// Dynamic property of a window that closes by itself (a progress or upload
// window): an operator leaves it alone unless told to act on it.
inline constexpr char kAutonomousProperty[] = "vzAutonomous";

void markAutonomous(QWidget& window);
bool isAutonomous(const QWidget& window);

// Shows the dialog modally and returns its result once it has closed. An
// empty caption stays empty on screen (see setCaption).
// Throws WrongThread off the GUI thread.
int runModal(QDialog& dialog);

// Gives a window its caption. An empty caption shows as an empty title (the
// window manager's title, _NET_WM_NAME), where Qt would put the
// application's name; message boxes and windows opened with runModal keep
// an empty caption empty by themselves. Under Wayland the compositor still
// shows the application's name.
void setCaption(QWidget& window, const std::string& caption);

// The title a person reads on the window: its caption, the application's
// name for an empty caption that Qt fills in, with " — " and the
// application's display name after it when the host set one.
std::string shownTitle(const QWidget& window);

// A program's icon from the PNGs the packaging renders, 16 to 256 pixels;
// pattern holds %1 for the size (":/launcher/icon-%1.png").
QIcon programIcon(const QString& pattern);

// What desktops show for the program's windows: the name and icon of its menu
// entry (desktopName is the .desktop file's name without the extension: the
// Wayland application id; X11 desktops match the window class through
// StartupWMClass), and the icon on every window.
void identifyProgram(const QString& desktopName, const QString& iconPattern);

}  // namespace vz::ui
