#include "plugin/seal_chooser.h"

#include <QByteArray>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>

#include "common/gbk.h"
#include "plugin/windows.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/window.h"
#include "ui_CDialog_Sel.h"

namespace vz::yastel {
namespace {

constexpr char kNothingChosen[] = "未选择印章";

class CDialog_Sel : public QDialog {
  Q_OBJECT

 public:
  explicit CDialog_Sel(const seals::SealNames& names) {
    ui_.setupUi(this);
    for (auto slot = names.size(); slot-- > 0;) addName(names[slot]);
    connect(ui_.IDOK, &QPushButton::clicked, this, &CDialog_Sel::confirm);
    ui::applyDialogUnits(*this);
  }

  const std::string& chosen() const { return chosen_; }

 private:
  // The line shows the name as text; the slot's own bytes stay with it, so
  // that a name that is not valid GBK is still found again byte for byte.
  void addName(const std::string& gbkName) {
    if (gbkName.empty()) return;
    auto* item = new QListWidgetItem(QString::fromStdString(gbkToUtf8Lossy(gbkName)), ui_.sealList);
    item->setData(Qt::UserRole, QByteArray(gbkName.data(), static_cast<qsizetype>(gbkName.size())));
  }

  void confirm() {
    const QListWidgetItem* item = ui_.sealList->currentItem();
    if (item == nullptr || !item->isSelected()) {
      ui::warn(this, "", kNothingChosen);
      return;
    }
    chosen_ = item->data(Qt::UserRole).toByteArray().toStdString();
    accept();
  }

  Ui::CDialog_Sel ui_;
  std::string chosen_;
};

}  // namespace

std::optional<std::string> chooseSeal(const seals::SealNames& names) {
  CDialog_Sel dialog(names);
  if (ui::runModal(dialog) != QDialog::Accepted) return std::nullopt;
  return dialog.chosen();
}

}  // namespace vz::yastel

#include "seal_chooser.moc"
