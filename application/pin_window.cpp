/*
 * Asks for the PIN in a modal window. ask builds the window, runs it and returns the typed text
 * only if the window was accepted. OK goes through confirm, which accepts only a PIN of at least
 * kMinPinLength characters.
 */
#include "application/pin_window.h"

#include <QPushButton>

#include "application/messages.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/window.h"
#include "ui_CDialog_Pin.h"

namespace vz::application {

CDialog_Pin::CDialog_Pin(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CDialog_Pin>()) {
  ui_->setupUi(this);
  ui::applyDialogUnits(*this);
  connect(ui_->IDOK, &QPushButton::clicked, this, &CDialog_Pin::confirm);
}

// The edit is cleared when the window is destroyed, after ask has copied the PIN out.
CDialog_Pin::~CDialog_Pin() { ui_->pinEdit->clear(); }

std::optional<std::string> CDialog_Pin::ask(QWidget* parent) {
  CDialog_Pin window(parent);
  if (ui::runModal(window) != QDialog::Accepted) return std::nullopt;
  return window.ui_->pinEdit->text().toStdString();
}

void CDialog_Pin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->pinEdit->setFocus(Qt::OtherFocusReason);
}

void CDialog_Pin::confirm() {
  // Length is counted in the edit's characters, not in the UTF-8 bytes later sent to the key.
  if (ui_->pinEdit->text().size() < kMinPinLength) {
    ui::showMessage(this, text::kPinTooShort, "", ui::Icon::Warning, ui::Buttons::Ok);
    ui_->pinEdit->setFocus(Qt::OtherFocusReason);
    return;
  }
  accept();
}

}  // namespace vz::application
