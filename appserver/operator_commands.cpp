/*
 * Carries out the operator's commands on an ApplicationStore: listing applications as
 * tab-separated text, setting a state code, storing a seal package built from a picture file, and
 * deleting an application. Each command that names an application first looks it up through
 * existing(), so an unknown id becomes a std::runtime_error with a readable reason before the
 * store changes. Typed texts arrive as UTF-8 and are converted to GBK before storage, and stored
 * GBK texts are converted back for display.
 */
#include "appserver/operator_commands.h"

#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

#include "common/gbk.h"
#include "seals/protocol/seal_lists.h"

namespace vz::appserver {
namespace {

// The seal slot takes at most 8 KiB, so a picture file beyond this is no seal.
constexpr std::uintmax_t kMaxPictureFile = protocol::kSealSlotBytes;

// The size is checked before reading, so a file larger than a seal slot is refused without being
// loaded; a missing file is reported with the file_size error text.
std::vector<std::uint8_t> readPicture(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read the picture " + path.string() + ": " + ec.message());
  if (size > kMaxPictureFile) {
    throw std::runtime_error("the picture " + path.string() + " is larger than a seal slot (" +
                             std::to_string(size) + " bytes)");
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw std::runtime_error("cannot read the picture " + path.string());
  }
  return bytes;
}

// Accepts the bytes only when they begin with the leading signature of one of the four picture
// formats; a buffer shorter than a signature never matches it, so an empty file is refused.
bool isPicture(const std::vector<std::uint8_t>& bytes) {
  const auto startsWith = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  return startsWith("GIF87a") || startsWith("GIF89a") || startsWith("\x89PNG\r\n\x1a\n") ||
         startsWith("\xFF\xD8\xFF") || startsWith("BM");
}

// Returns the stored application, or throws std::runtime_error naming the id when the store finds
// none, which includes an id not in application-id form.
StoredApplication existing(const ApplicationStore& store, std::string_view id) {
  std::optional<StoredApplication> application = store.find(id);
  if (!application) throw std::runtime_error("there is no application " + std::string(id));
  return std::move(*application);
}

}  // namespace

void listApplications(const ApplicationStore& store, std::ostream& out) {
  out << "id\treceived\tstate\tseal\tseal name\tseal type\tunit\tcontact\tphone\tkey\tarchive\n";
  for (const StoredApplication& a : store.list()) {
    const auto& r = a.record;
    // GBK fields go through the lossy converter so an undecodable byte cannot stop the listing;
    // the key id is printed as stored, between quotes.
    out << a.id << '\t' << a.received << '\t' << a.state << ' ' << protocol::stateCodeText(a.state) << '\t'
        << (a.hasSeal ? "made" : "-") << '\t' << gbkToUtf8Lossy(r.sealName) << '\t' << r.sealType << '\t'
        << gbkToUtf8Lossy(r.unitName) << '\t' << gbkToUtf8Lossy(r.name) << '\t' << gbkToUtf8Lossy(r.phone) << '\t'
        << '"' << r.ukid << '"' << '\t' << gbkToUtf8Lossy(r.fileName) << " at " << a.archive.string() << '\n';
  }
}

void setApplicationState(ApplicationStore& store, std::string_view id, std::string_view state) {
  if (!protocol::isKnownStateCode(state)) {
    throw std::runtime_error("unknown state \"" + std::string(state) + "\" (1, 2, 3, 5 or 7)");
  }
  const StoredApplication application = existing(store, id);
  if (state == protocol::kStateMade && !application.hasSeal) {
    throw std::runtime_error("application " + std::string(id) + " has no seal yet: use make-seal");
  }
  store.setState(id, state);
}

void makeSeal(ApplicationStore& store, std::string_view id, const std::filesystem::path& picture,
              std::string_view labelUtf8, protocol::PictureTag tag) {
  const StoredApplication application = existing(store, id);
  const std::optional<std::string> label = utf8ToGbk(labelUtf8);
  if (!label) throw std::runtime_error("the label cannot be written in GBK");
  const std::vector<std::uint8_t> bytes = readPicture(picture);
  if (!isPicture(bytes)) throw std::runtime_error(picture.string() + " is not a GIF, PNG, JPEG or BMP picture");
  std::vector<std::uint8_t> package;
  try {
    package = protocol::writeSealPackage(*label, tag, bytes);
  } catch (const std::invalid_argument& e) {
    // Rethrown as std::runtime_error so a bad label or tag reaches the operator like the other
    // refusals here.
    throw std::runtime_error(e.what());
  }
  // The package is parsed back so fitsSealSlot can weigh it together with the length of the
  // application's stored GBK seal name; nothing is stored unless both fit.
  if (!protocol::fitsSealSlot(application.record.sealName.size(), *protocol::parseSealPackage(package))) {
    throw std::runtime_error("the seal would not fit a seal slot of " + std::to_string(protocol::kSealSlotBytes) +
                             " bytes under its name: use a smaller picture");
  }
  store.storeSeal(id, package);
}

void deleteApplication(ApplicationStore& store, std::string_view id) {
  // Looked up only to turn an unknown id into the same runtime_error as the other commands before
  // remove runs.
  existing(store, id);
  store.remove(id);
}

}  // namespace vz::appserver
