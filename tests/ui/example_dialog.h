// A small window built from a Designer form sized in dialog units, as the
// deliverables build theirs: a list whose double-clicked line is the choice,
// an edit field, a button that shows what was typed, OK and Cancel.
#pragma once

#include <QDialog>
#include <QStringList>

#include "ui_CDialog_Example.h"

namespace vz::ui_test {

class CDialog_Example : public QDialog {
  Q_OBJECT

 public:
  explicit CDialog_Example(const QStringList& lines, QWidget* parent = nullptr);

  int chosenLine() const { return chosenLine_; }    // double-clicked last; -1 for none
  int clickedLine() const { return clickedLine_; }  // clicked last; -1 for none
  QString typedText() const { return form.nameEdit->text(); }

  Ui::CDialog_Example form;

 private:
  int chosenLine_ = -1;
  int clickedLine_ = -1;
};

}  // namespace vz::ui_test
