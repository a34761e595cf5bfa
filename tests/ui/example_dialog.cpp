/*
 * Builds the example window from its Designer form, resizes the window and its controls by dialog
 * units, and fills the list. It records the row last double-clicked or clicked, and the check
 * button shows the typed text in an information box.
 */
#include "tests/ui/example_dialog.h"

#include "ui/dialog_units.h"
#include "ui/message_box.h"

namespace vz::ui_test {

CDialog_Example::CDialog_Example(const QStringList& lines, QWidget* parent) : QDialog(parent) {
  form.setupUi(this);
  ui::applyDialogUnits(*this);
  form.lineList->addItems(lines);
  connect(form.lineList, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { chosenLine_ = form.lineList->row(item); });
  connect(form.lineList, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { clickedLine_ = form.lineList->row(item); });
  connect(form.IDC_CHECK, &QPushButton::clicked, this,
          [this] { ui::inform(this, "示例", typedText().toStdString()); });
}

}  // namespace vz::ui_test
