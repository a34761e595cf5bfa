// Modal windows of the deliverables and what they declare about themselves.
#pragma once

class QDialog;
class QWidget;

namespace vz::ui {

// Dynamic property of a window that closes by itself (a progress or upload
// window): an operator leaves it alone unless told to act on it.
inline constexpr char kAutonomousProperty[] = "vzAutonomous";

void markAutonomous(QWidget& window);
bool isAutonomous(const QWidget& window);

// Shows the dialog modally and returns its result once it has closed.
// Throws WrongThread off the GUI thread.
int runModal(QDialog& dialog);

}  // namespace vz::ui
