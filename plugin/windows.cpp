/*
 * Shows the plug-in's warnings through ui::withWindows and discards its result.
 */
#include "plugin/windows.h"

#include "ui/application_scope.h"
#include "ui/message_box.h"

namespace vz::yastel {

void warn(const std::string& text) {
  (void)ui::withWindows([&text] { ui::warn(nullptr, "", text); });
}

}  // namespace vz::yastel
