// A small window for the AT-SPI harness's own test: one control of each kind
// the programs' tests drive (edit field, combo box, list, check box, radio
// buttons, push buttons), and message boxes opened through ui/.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTreeWidget>
#include <utility>
#include <QVBoxLayout>

#include "ui/message_box.h"
#include "ui/window.h"

namespace {

// Controls take their accessible names from their labels (buddies), as the
// programs' forms do.
class DemoWindow : public QDialog {
 public:
  // The constructor adds rows in the order they appear on screen. Each labelled field goes through
  // addField so its caption becomes its buddy, while the check box, the radio row and the status
  // label carry their own text.
  DemoWindow() {
    setWindowTitle(QStringLiteral("印章演示"));
    auto* form = new QFormLayout;
    name_ = addField(*form, QStringLiteral("持有人(&H)"), new QLineEdit);
    kind_ = addField(*form, QStringLiteral("印章类型(&T)"), new QComboBox);
    kind_->addItems({QStringLiteral("单位公章"), QStringLiteral("个人名章"), QStringLiteral("手写签名")});
    keys_ = addField(*form, QStringLiteral("USBKEY列表(&K)"), new QListWidget);
    keys_->addItems({QStringLiteral("VZ00000000000001"), QStringLiteral("VZ00000000000002")});
    certificates_ = addField(*form, QStringLiteral("证书列表(&C)"), new QTreeWidget);
    certificates_->setHeaderLabels({QStringLiteral("颁发给"), QStringLiteral("用途")});
    certificates_->setRootIsDecorated(false);
    // Each pair holds plain UTF-8 char pointers rather than QStrings, so every column is converted
    // with fromUtf8 before it becomes a tree item.
    for (const auto& [holder, use] : {std::pair{"张三", "签名"}, std::pair{"李四", "加密"}}) {
      certificates_->addTopLevelItem(new QTreeWidgetItem({QString::fromUtf8(holder), QString::fromUtf8(use)}));
    }
    // status_ is only created further down; this works because the lambda reads the member when
    // the signal fires, after the constructor has finished. A double-click shows the first column
    // of the row that was activated.
    connect(certificates_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
      status_->setText(QStringLiteral("已选择：") + item->text(0));
    });
    remember_ = new QCheckBox(QStringLiteral("记住选择(&R)"));
    form->addRow(remember_);
    auto* row = new QHBoxLayout;
    horizontal_ = new QRadioButton(QStringLiteral("横排"));
    vertical_ = new QRadioButton(QStringLiteral("竖排"));
    // Horizontal starts checked, so summary reports 横排 until the other radio button is chosen.
    horizontal_->setChecked(true);
    row->addWidget(horizontal_);
    row->addWidget(vertical_);
    form->addRow(row);
    status_ = new QLabel(QStringLiteral("就绪"));
    form->addRow(status_);

    auto* buttons = new QHBoxLayout;
    addButton(*buttons, QStringLiteral("显示(&S)"), [this] { showSummary(); });
    addButton(*buttons, QStringLiteral("询问(&A)"), [this] { askWithoutCaption(); });
    addButton(*buttons, QStringLiteral("空白标题(&B)"), [this] { openUntitledWindow(); });
    // A program that stops answering, for the harness's own failure test.
    addButton(*buttons, QStringLiteral("停顿(&P)"), [] { QThread::sleep(30); });
    // Accepting the dialog is what main turns into exit status 0; closing the window any other way
    // rejects it and gives 1.
    addButton(*buttons, QStringLiteral("退出(&X)"), [this] { accept(); });
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
  }

 private:
  // Makes a caption label whose buddy is the field, so the caption's mnemonic focuses the field
  // and the label names it. The field is returned with its own type, so callers keep a QComboBox*
  // or QTreeWidget* without casting.
  template <typename Field>
  Field* addField(QFormLayout& form, const QString& label, Field* field) {
    auto* caption = new QLabel(label);
    caption->setBuddy(field);
    form.addRow(caption, field);
    return field;
  }

  // autoDefault is turned off so that Enter in the edit field presses none of these buttons. The
  // action is connected with this dialog as its context, so the connection ends with the dialog.
  template <typename Action>
  void addButton(QHBoxLayout& row, const QString& text, Action action) {
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, action);
    row.addWidget(button);
  }

  // Joins five control states with full-width semicolons, and writes 无 when the list has no
  // current row. For example, an empty name, the first type, no key, an unchecked box and
  // horizontal give "；单位公章；无；不记住；横排".
  QString summary() const {
    const QListWidgetItem* key = keys_->currentItem();
    return QStringLiteral("%1；%2；%3；%4；%5")
        .arg(name_->text(), kind_->currentText(), key == nullptr ? QStringLiteral("无") : key->text(),
             remember_->isChecked() ? QStringLiteral("记住") : QStringLiteral("不记住"),
             vertical_->isChecked() ? QStringLiteral("竖排") : QStringLiteral("横排"));
  }

  // Shows the summary in an OK/Cancel information box through ui/. Any answer other than Ok is
  // reported as cancelled.
  void showSummary() {
    const vz::ui::Answer answer = vz::ui::showMessage(this, "印章管理", summary().toStdString(),
                                                      vz::ui::Icon::Information, vz::ui::Buttons::OkCancel);
    status_->setText(answer == vz::ui::Answer::Ok ? QStringLiteral("已确定") : QStringLiteral("已取消"));
  }

  // Passes an empty caption to confirm, so a question box without a title can be driven. The
  // boolean answer is shown as 是 or 否.
  void askWithoutCaption() {
    const bool yes = vz::ui::confirm(this, "", "是否取消当前操作？");
    status_->setText(yes ? QStringLiteral("是") : QStringLiteral("否"));
  }

  // A window whose caption is empty, opened through ui/ like every modal window.
  void openUntitledWindow() {
    // The dialog lives on the stack with the demo window as its parent. The button and the layout
    // belong to it, so everything is destroyed when the function returns after runModal.
    QDialog untitled(this);
    auto* close = new QPushButton(QStringLiteral("关闭"), &untitled);
    connect(close, &QPushButton::clicked, &untitled, &QDialog::accept);
    (new QVBoxLayout(&untitled))->addWidget(close);
    vz::ui::runModal(untitled);
  }

  // These point into the widget tree that the dialog owns, so none of them is deleted here.
  QLineEdit* name_;
  QComboBox* kind_;
  QListWidget* keys_;
  QTreeWidget* certificates_;
  QCheckBox* remember_;
  QRadioButton* horizontal_;
  QRadioButton* vertical_;
  QLabel* status_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  DemoWindow window;
  // exec runs the dialog's own modal loop, so app.exec is never called. Accepted maps to exit
  // status 0 and any other result to 1.
  return window.exec() == QDialog::Accepted ? 0 : 1;
}
