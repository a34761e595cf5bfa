/*
 * Saves a widget as it is drawn now to a PNG file, and picks where test pictures go: under
 * VZ_BUILD_DIR when it is set, else under the system temporary directory.
 */
#include "ui/testing/screenshot.h"

#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <system_error>

namespace vz::ui::testing {

bool grabToPng(QWidget& widget, const std::filesystem::path& png, std::string* error) {
  std::error_code ec;
  if (png.has_parent_path()) std::filesystem::create_directories(png.parent_path(), ec);
  // create_directories reports failure through ec instead of throwing, and a directory that
  // already exists leaves ec clear.
  if (ec) {
    *error = "cannot create " + png.parent_path().string() + ": " + ec.message();
    return false;
  }
  const QPixmap picture = widget.grab();
  if (picture.isNull()) {
    *error = "the window could not be drawn";
    return false;
  }
  if (!picture.save(QString::fromStdString(png.string()), "PNG")) {
    *error = "cannot write " + png.string();
    return false;
  }
  return true;
}

std::filesystem::path screenshotPath(const std::string& name) {
  const char* build = std::getenv("VZ_BUILD_DIR");
  const std::filesystem::path base = build != nullptr ? std::filesystem::path(build) : std::filesystem::temp_directory_path();
  // With VZ_BUILD_DIR=/b, the name login gives /b/screenshots/login.png.
  return base / "screenshots" / (name + ".png");
}

}  // namespace vz::ui::testing
