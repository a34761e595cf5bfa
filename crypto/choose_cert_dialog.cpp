/*
 * Shows a modal Qt dialog in which the user picks one certificate from a list of ChoiceRow values.
 * Each row becomes a line with the common name of its subject, the common name of its issuer, and
 * its usage. The row's position is kept in the line's first-column data, and a double click copies
 * that position into the dialog. runChooseCertDialog sets up the application scope before building
 * the dialog, and throws when that scope is not ready.
 */
#include "crypto/choose_cert_dialog.h"

#include <QDialog>
#include <QHeaderView>
#include <QTreeWidgetItem>

#include "crypto/core/certificate.h"
#include "crypto/core/failure.h"
#include "ui/application_scope.h"
#include "ui/dialog_units.h"
#include "ui/window.h"
#include "ui_CDlgChooseCert.h"

namespace vz::pellix {
namespace {

// Column widths in pixels: holder, issuer, usage.
constexpr int kColumnWidths[] = {200, 150, 100};

class CDlgChooseCert : public QDialog {
  Q_OBJECT

 public:
  explicit CDlgChooseCert(const std::vector<ChoiceRow>& rows) {
    ui_.setupUi(this);
    ui_.certificateList->header()->setStretchLastSection(false);
    // The three columns get fixed widths. With stretching of the last section turned off, the
    // usage column keeps its 100 pixels instead of filling the rest.
    for (int column = 0; column < 3; ++column) ui_.certificateList->setColumnWidth(column, kColumnWidths[column]);
    // Each row is tagged with its position in rows, so a chosen line maps back to its row by
    // index, not by its text.
    for (std::size_t index = 0; index < rows.size(); ++index) addLine(rows[index], static_cast<int>(index));
    // Only a double click records a line; selecting it does not.
    connect(ui_.certificateList, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { selected_ = item->data(0, Qt::UserRole).toInt(); });
    vz::ui::applyDialogUnits(*this);
  }

  int selected() const { return selected_; }

 private:
  void addLine(const ChoiceRow& row, int index) {
    auto* item = new QTreeWidgetItem(ui_.certificateList);
    item->setText(0, QString::fromStdString(vz::crypto::commonNamePart(row.subject)));
    item->setText(1, QString::fromStdString(vz::crypto::commonNamePart(row.issuer)));
    item->setText(2, QString::fromStdString(row.usage));
    item->setData(0, Qt::UserRole, index);
  }

  Ui::CDlgChooseCert ui_;
  // Stays -1 until some line is double-clicked; every later double click overwrites it.
  int selected_ = -1;
};

}  // namespace

std::optional<std::size_t> runChooseCertDialog(const std::vector<ChoiceRow>& rows) {
  const vz::ui::ApplicationScope application;
  if (!application.ready()) throw vz::crypto::Failure::platform(application.error());
  CDlgChooseCert dialog(rows);
  const int result = vz::ui::runModal(dialog);
  // Cancel gives nothing, and so does OK when no line was double-clicked before it.
  if (result != QDialog::Accepted || dialog.selected() < 0) return std::nullopt;
  return static_cast<std::size_t>(dialog.selected());
}

}  // namespace vz::pellix

#include "choose_cert_dialog.moc"
