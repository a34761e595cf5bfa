/*
 * Implements the two exported probe calls. Each sets up an ApplicationScope for the length of the
 * call and returns its error code when that is not ready. Otherwise it shows a window through
 * vz_ui and maps the result to an int, copying any text out with copyOut.
 */
#include "tests/ui/probe_library.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <string>

#include "tests/ui/example_dialog.h"
#include "ui/application_scope.h"
#include "ui/message_box.h"
#include "ui/window.h"

namespace {

// Writes at most capacity-1 bytes and always terminates. A 10-byte text with capacity 4 gives 3
// bytes and a zero; a null buffer or zero capacity gets nothing.
void copyOut(const std::string& text, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

}  // namespace

int vz_probe_ask(const char* caption, const char* text, char* error, std::size_t errorCapacity) {
  vz::ui::ApplicationScope application;
  if (!application.ready()) {
    copyOut(application.error(), error, errorCapacity);
    return -1;
  }
  const vz::ui::Answer answer =
      vz::ui::showMessage(nullptr, caption, text, vz::ui::Icon::Warning, vz::ui::Buttons::OkCancel);
  // Even after the box returns, a lost display overrides the answer with -1 and its reason.
  if (const auto lost = vz::ui::lostDisplay()) {
    copyOut(*lost, error, errorCapacity);
    return -1;
  }
  return answer == vz::ui::Answer::Ok ? 1 : 0;
}

int vz_probe_choose(const char* const* lines, int count, char* typed, std::size_t typedCapacity) {
  vz::ui::ApplicationScope application;
  if (!application.ready()) return -2;
  QStringList items;
  for (int i = 0; i < count; ++i) items << QString::fromUtf8(lines[i]);
  vz::ui_test::CDialog_Example dialog(items);
  const bool confirmed = vz::ui::runModal(dialog) == QDialog::Accepted;
  copyOut(dialog.typedText().toStdString(), typed, typedCapacity);
  return confirmed ? dialog.chosenLine() : -1;
}
