/*
 * Builds and runs the open-file dialog. chooseFileToOpen checks the thread and sets up a Qt-drawn
 * QFileDialog for one existing file. It turns the FileFilter into Qt's "name (patterns)" filter
 * text, puts Chinese labels on the dialog and runs it through runModal. A cancelled run or an
 * empty selection both give nothing; otherwise the first selected path is returned.
 */
#include "ui/file_dialog.h"

#include <QFileDialog>
#include <QStringList>

#include "ui/gui_thread.h"
#include "ui/window.h"

namespace vz::ui {
namespace {

// "name (*.zip *.rar)": the form Qt reads its patterns from; the part in
// parentheses stays hidden, so the list shows the name exactly as given.
QString qtFilterOf(const FileFilter& filter) {
  QStringList patterns;
  for (const std::string& pattern : filter.patterns) patterns << QString::fromStdString(pattern);
  // Patterns are joined by single spaces, so a filter named "Archives" with {"*.zip", "*.rar"}
  // becomes "Archives (*.zip *.rar)".
  return QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
         QLatin1Char(')');
}

void useChineseLabels(QFileDialog& dialog) {
  dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("查找范围(&I):"));
  dialog.setLabelText(QFileDialog::FileName, QStringLiteral("文件名(&N):"));
  dialog.setLabelText(QFileDialog::FileType, QStringLiteral("文件类型(&T):"));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("打开(&O)"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
}

}  // namespace

std::optional<std::filesystem::path> chooseFileToOpen(QWidget* parent, const std::string& caption,
                                                      const FileFilter& filter) {
  requireGuiThread("a file dialog");
  QFileDialog dialog(parent, QString::fromStdString(caption));
  // HideNameFilterDetails keeps the parenthesised patterns out of the type list.
  // DontUseNativeDialog keeps a QFileDialog widget that the testing operator's chooseFile can
  // drive with selectFile and accept.
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(qtFilterOf(filter));
  useChineseLabels(dialog);
  if (runModal(dialog) != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // An accepted ExistingFile dialog should carry one path; this check returns nothing instead of
  // calling front() on an empty list.
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace vz::ui
