// The open-file dialog: every file choice of every deliverable goes through
// it, so that the scripted operator answers it as it answers message boxes
// (Reply::chooseFile). Always Qt's own dialog, never the platform's: the same
// window under every platform, reachable by tests and assistive technology.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace vz::ui {

// One entry of the file-type list: the name the user reads and the patterns
// it stands for ("*.zip").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// Lets the user choose one existing file; nothing when the dialog is
// cancelled. Throws WrongThread off the GUI thread.
std::optional<std::filesystem::path> chooseFileToOpen(QWidget* parent, const std::string& caption,
                                                      const FileFilter& filter);

}  // namespace vz::ui
