/*
 * Turns the Icon and Buttons choices into a Qt message box. buttonsOf lists each set as standard
 * button, label and Answer. showMessage adds the buttons in that order, makes the first the
 * default and the last the escape button, runs the box modally and maps the clicked button back to
 * its Answer. warn, inform and confirm are fixed combinations of showMessage.
 */
#include "ui/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "ui/gui_thread.h"
#include "ui/window.h"

namespace vz::ui {
namespace {

QMessageBox::Icon qtIcon(Icon icon) {
  switch (icon) {
    case Icon::Information: return QMessageBox::Information;
    case Icon::Warning: return QMessageBox::Warning;
    case Icon::Question: return QMessageBox::Question;
    // Icon::None, and any value not listed, falls through to NoIcon below.
    case Icon::None: break;
  }
  return QMessageBox::NoIcon;
}

struct ButtonSpec {
  QMessageBox::StandardButton button;
  const char* text;
  Answer answer;
};

// The buttons of each set, the default one first, the escape one last.
std::vector<ButtonSpec> buttonsOf(Buttons buttons) {
  switch (buttons) {
    case Buttons::OkCancel:
      return {{QMessageBox::Ok, "确定", Answer::Ok}, {QMessageBox::Cancel, "取消", Answer::Cancel}};
    case Buttons::YesNo:
      return {{QMessageBox::Yes, "是(&Y)", Answer::Yes}, {QMessageBox::No, "否(&N)", Answer::No}};
    case Buttons::Ok: break;
  }
  return {{QMessageBox::Ok, "确定", Answer::Ok}};
}

}  // namespace

Answer showMessage(QWidget* parent, const std::string& caption, const std::string& text, Icon icon,
                   Buttons buttons) {
  requireGuiThread("a message box");
  QMessageBox box(parent);
  setCaption(box, caption);
  box.setText(QString::fromStdString(text));
  box.setTextFormat(Qt::PlainText);
  box.setIcon(qtIcon(icon));
  const std::vector<ButtonSpec> specs = buttonsOf(buttons);
  // Each standard button keeps its role for Qt but gets the label from the spec, so lookups by
  // standard button still work after relabelling.
  for (const ButtonSpec& spec : specs) box.addButton(spec.button)->setText(QString::fromUtf8(spec.text));
  box.setDefaultButton(specs.front().button);
  // The escape button is the last spec: Cancel for OkCancel, No for YesNo, and Ok when it is the
  // only button.
  box.setEscapeButton(box.button(specs.back().button));
  box.exec();
  for (const ButtonSpec& spec : specs) {
    if (box.clickedButton() == box.button(spec.button)) return spec.answer;
  }
  // Example: a Yes/No box closed from its title bar has a clicked button that matches neither
  // spec, so the loop finds nothing and No is returned.
  return specs.back().answer;  // closed without a button: as Escape
}

void warn(QWidget* parent, const std::string& caption, const std::string& text) {
  showMessage(parent, caption, text, Icon::Warning);
}

void inform(QWidget* parent, const std::string& caption, const std::string& text) {
  showMessage(parent, caption, text, Icon::Information);
}

bool confirm(QWidget* parent, const std::string& caption, const std::string& text) {
  return showMessage(parent, caption, text, Icon::Question, Buttons::YesNo) == Answer::Yes;
}

}  // namespace vz::ui
