// CDialog_Pin: asks for the key's PIN. OK with fewer than four characters
// warns and keeps the window open.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class CDialog_Pin;
}

namespace vz::application {

inline constexpr int kMinPinLength = 4;

class CDialog_Pin : public QDialog {
  Q_OBJECT

 public:
  explicit CDialog_Pin(QWidget* parent = nullptr);
  ~CDialog_Pin() override;

  // The typed PIN once the window closed with OK; nothing otherwise.
  static std::optional<std::string> ask(QWidget* parent);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void confirm();

  std::unique_ptr<Ui::CDialog_Pin> ui_;
};

}  // namespace vz::application
