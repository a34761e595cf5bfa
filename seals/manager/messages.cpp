/*
 * Passes each text, with the shared kCaption, to the ui message box helpers; ask returns the
 * confirm result.
 */
#include "seals/manager/messages.h"

#include "ui/message_box.h"

namespace vz::seals::text {

void warn(QWidget* parent, const std::string& text) { ui::warn(parent, kCaption, text); }

void inform(QWidget* parent, const std::string& text) { ui::inform(parent, kCaption, text); }

bool ask(QWidget* parent, const std::string& text) { return ui::confirm(parent, kCaption, text); }

}  // namespace vz::seals::text
