// Pictures of windows for a person to look at.
#pragma once

#include <filesystem>
#include <string>

class QWidget;

namespace vz::ui::testing {

// Saves the widget as drawn now as a PNG file, creating its directory.
// Returns false and fills error when it cannot.
bool grabToPng(QWidget& widget, const std::filesystem::path& png, std::string* error);

// Where the tests put their pictures: <build>/screenshots/<name>.png.
std::filesystem::path screenshotPath(const std::string& name);

}  // namespace vz::ui::testing
