// Message boxes: a caption, a text, an icon and one of three button sets,
// answered by the button that closed the box.
#pragma once

#include <string>

class QWidget;

namespace vz::ui {

enum class Icon { None, Information, Warning, Question };
enum class Buttons { Ok, OkCancel, YesNo };
// Which button closed the box. Escape and the close box count as Cancel
// (OK/Cancel), No (Yes/No) or OK (a box with OK alone).
enum class Answer { Ok, Cancel, Yes, No };

// Shows a modal box on the GUI thread and returns when it has closed. The
// text is shown as plain text, never interpreted as markup. The buttons read
// "确定", "取消", "是(Y)", "否(N)"; the first button is the default one.
// Throws WrongThread when called off the GUI thread.
Answer showMessage(QWidget* parent, const std::string& caption, const std::string& text, Icon icon,
                   Buttons buttons = Buttons::Ok);

// The three everyday forms: an error, a success, a yes/no confirmation.
void warn(QWidget* parent, const std::string& caption, const std::string& text);
void inform(QWidget* parent, const std::string& caption, const std::string& text);
bool confirm(QWidget* parent, const std::string& caption, const std::string& text);

}  // namespace vz::ui
