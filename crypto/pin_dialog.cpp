/*
 * Shows the modal Qt dialog that asks for one USB key's PIN and turns the typed text into a
 * SecretPin. askPin opens an application scope and throws a platform Failure when it is not ready,
 * then runs the dialog. Only on Accepted does it read the PIN through takePin, while the dialog
 * still exists.
 */
#include "crypto/pin_dialog.h"

#include <QDialog>
#include <QPushButton>

#include "crypto/core/failure.h"
#include "ui/application_scope.h"
#include "ui/dialog_units.h"
#include "ui/window.h"
#include "ui_CDlgInputPin.h"

namespace vz::pellix {
namespace {

class CDlgInputPin : public QDialog {
  Q_OBJECT

 public:
  explicit CDlgInputPin(const PinRequest& request) {
    ui_.setupUi(this);
    // The token label names the key in the prompt, and the provider name is used when the label is
    // empty.
    const std::string name = request.tokenLabel.empty() ? request.providerName : request.tokenLabel;
    ui_.promptLabel->setText(QString::fromStdString("请输入 USBKEY“" + name + "”的 PIN 码："));
    // An empty PIN would only cost one of the key's tries.
    ui_.IDOK->setEnabled(false);
    connect(ui_.pinEdit, &QLineEdit::textChanged, this,
            [this](const QString& text) { ui_.IDOK->setEnabled(!text.isEmpty()); });
    vz::ui::applyDialogUnits(*this);
  }

  ~CDlgInputPin() override { ui_.pinEdit->clear(); }

  // The typed PIN; the copies Qt made for it are overwritten.
  SecretPin takePin() {
    QString text = ui_.pinEdit->text();
    QByteArray utf8 = text.toUtf8();
    // The PIN reaches the key as the UTF-8 bytes of the text, so a non-ASCII character becomes
    // several bytes.
    SecretPin pin(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    utf8.fill('\0');
    text.fill(QChar(u'\0'));
    ui_.pinEdit->clear();
    return pin;
  }

 private:
  Ui::CDlgInputPin ui_;
};

}  // namespace

std::optional<SecretPin> askPin(const PinRequest& request) {
  const vz::ui::ApplicationScope application;
  if (!application.ready()) throw vz::crypto::Failure::platform(application.error());
  CDlgInputPin dialog(request);
  if (vz::ui::runModal(dialog) != QDialog::Accepted) return std::nullopt;
  // takePin has to run before the dialog goes out of scope, because the destructor clears the
  // edit.
  return dialog.takePin();
}

}  // namespace vz::pellix

#include "pin_dialog.moc"
