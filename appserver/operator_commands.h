// What an operator does with the applications, beside the running server and
// on the same data directory: list them, move them through their states,
// make a seal from a picture, delete one. Texts typed and shown are UTF-8;
// the stored seal names stay GBK.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "appserver/store.h"
#include "seals/protocol/seal_package.h"

namespace vz::appserver {

// One tab-separated line per application, after a line of column names.
void listApplications(const ApplicationStore& store, std::ostream& out);

// Sets one of the states "1", "2", "3", "5", "7" ("7" only when the seal has
// been made). Throws std::runtime_error with the reason.
void setApplicationState(ApplicationStore& store, std::string_view id, std::string_view state);

// Makes the seal of an application from a picture file (GIF, PNG, JPEG or
// BMP) with the package label (typed as UTF-8, stored as GBK) and picture
// tag given, and sets state "7". A seal that would not fit a seal slot under
// the application's seal name is refused. Throws std::runtime_error with the
// reason.
void makeSeal(ApplicationStore& store, std::string_view id, const std::filesystem::path& picture,
              std::string_view labelUtf8, protocol::PictureTag tag);

// Throws std::runtime_error when there is no such application.
void deleteApplication(ApplicationStore& store, std::string_view id);

}  // namespace vz::appserver
