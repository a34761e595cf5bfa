#include "application/messages.h"

#include "ui/message_box.h"

namespace vz::application {
namespace {

// The boxes show plain text: a carriage return before a line feed would be
// drawn as a stray character.
std::string withLineFeeds(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

}  // namespace

void warningBox(QWidget* parent, const std::string& text) {
  ui::showMessage(parent, kCaption, text, ui::Icon::Warning, ui::Buttons::Ok);
}

void applicationBox(QWidget* parent, const std::string& text) {
  ui::showMessage(parent, kProgramName, text, ui::Icon::None, ui::Buttons::Ok);
}

bool questionBox(QWidget* parent, const std::string& text) {
  return ui::showMessage(parent, kCaption, withLineFeeds(text), ui::Icon::Question, ui::Buttons::OkCancel) ==
         ui::Answer::Ok;
}

void informationBox(QWidget* parent, const std::string& text) {
  ui::showMessage(parent, kCaption, text, ui::Icon::Information, ui::Buttons::Ok);
}

}  // namespace vz::application
