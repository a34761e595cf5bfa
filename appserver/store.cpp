#include "appserver/store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/atomic_file.h"
#include "common/guid.h"
#include "crypto/core/sign_result.h"
#include "seals/protocol/seal_lists.h"

namespace vz::appserver {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRecordFile = "record";
constexpr std::string_view kReceivedFile = "received";
constexpr std::string_view kStateFile = "state";
constexpr std::string_view kArchiveFile = "archive";
constexpr std::string_view kSealFile = "seal";
// The record holds two certificates; nothing the server writes comes near this.
constexpr std::uintmax_t kMaxSmallFile = 64 * 1024;
constexpr std::uintmax_t kMaxSealFile = 64 * 1024;

void makeDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreError("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
}

std::optional<std::string> readFileUpTo(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<std::size_t>(size), '\0');
  if (!in.read(content.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return content;
}

void writeFile(const fs::path& path, std::string_view content) {
  try {
    writeFileAtomically(path, content);
  } catch (const std::system_error& e) {
    throw StoreError(e.what());
  }
}

}  // namespace

bool isApplicationId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

ApplicationStore::ApplicationStore(fs::path dataDir)
    : applications_(dataDir / "applications"),
      incoming_(dataDir / "incoming"),
      trash_(dataDir / "trash"),
      generation_(dataDir / "generation") {
  for (const fs::path& dir : {applications_, incoming_, trash_}) makeDirectory(dir);
  if (!generationStamp()) markChanged();
}

std::optional<ApplicationStore::Stamp> ApplicationStore::generationStamp() const {
  struct stat info {};
  if (::stat(generation_.c_str(), &info) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(info.st_ino),
               static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

void ApplicationStore::markChanged() { writeFile(generation_, newGuidText()); }

void ApplicationStore::removeLeftovers() {
  for (const fs::path& dir : {incoming_, trash_}) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  }
}

ApplicationStore::Staging::Staging(Staging&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), committed_(other.committed_) {}

ApplicationStore::Staging::~Staging() {
  if (committed_ || dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ApplicationStore::Staging ApplicationStore::stage() {
  std::string pattern = (incoming_ / "XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw StoreError("cannot create a folder in " + incoming_.string() + ": " + std::strerror(errno));
  }
  return Staging(pattern);
}

std::string ApplicationStore::commit(Staging& staging, const application::ApplicationRecord& record) {
  writeFile(staging.file(kRecordFile), application::writeApplicationRecord(record));
  writeFile(staging.file(kReceivedFile), crypto::signingTimeNow());  // the same local-time text
  writeFile(staging.file(kStateFile), protocol::kStateWaiting);
  const std::string id = newGuidText();
  if (::rename(staging.dir_.c_str(), applicationDir(id).c_str()) != 0) {
    throw StoreError("cannot move the application into " + applications_.string() + ": " + std::strerror(errno));
  }
  staging.committed_ = true;
  try {
    syncDirectory(applications_);
    syncDirectory(incoming_);
  } catch (const std::system_error& e) {
    throw StoreError(e.what());
  }
  markChanged();
  return id;
}

fs::path ApplicationStore::applicationDir(std::string_view id) const { return applications_ / std::string(id); }

fs::path ApplicationStore::existingApplicationDir(std::string_view id) const {
  std::error_code ec;
  if (!isApplicationId(id) || !fs::is_directory(applicationDir(id), ec)) {
    throw StoreError("no application " + std::string(id));
  }
  return applicationDir(id);
}

std::optional<StoredApplication> ApplicationStore::load(const fs::path& dir, std::string id) const {
  const auto recordText = readFileUpTo(dir / kRecordFile, kMaxSmallFile);
  const auto received = readFileUpTo(dir / kReceivedFile, kMaxSmallFile);
  const auto state = readFileUpTo(dir / kStateFile, kMaxSmallFile);
  if (!recordText || !received || !state) return std::nullopt;
  StoredApplication application;
  try {
    application.record = application::readApplicationRecordText(*recordText);
  } catch (const application::RecordError&) {
    return std::nullopt;
  }
  std::error_code ec;
  application.id = std::move(id);
  application.received = *received;
  application.state = *state;
  application.hasSeal = fs::is_regular_file(dir / kSealFile, ec);
  application.archive = dir / kArchiveFile;
  return application;
}

ApplicationStore::Snapshot ApplicationStore::snapshot() const {
  // The stamp is taken before the walk: a change during it shows next time.
  const std::optional<Stamp> stamp = generationStamp();
  std::lock_guard lock(cacheMutex_);
  if (!cached_ || !stamp || stamp != cachedStamp_) {
    cached_ = std::make_shared<const std::vector<StoredApplication>>(readAll());
    cachedStamp_ = stamp;
  }
  return cached_;
}

std::vector<StoredApplication> ApplicationStore::readAll() const {
  std::vector<StoredApplication> all;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(applications_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isApplicationId(name)) continue;
    if (std::optional<StoredApplication> application = load(entry.path(), name)) all.push_back(std::move(*application));
  }
  if (ec) throw StoreError("cannot read " + applications_.string() + ": " + ec.message());
  std::sort(all.begin(), all.end(), [](const StoredApplication& a, const StoredApplication& b) {
    return std::tie(a.received, a.id) < std::tie(b.received, b.id);
  });
  return all;
}

std::optional<StoredApplication> ApplicationStore::find(std::string_view id) const {
  if (!isApplicationId(id)) return std::nullopt;
  const Snapshot all = snapshot();
  const auto found = std::find_if(all->begin(), all->end(), [&](const StoredApplication& a) { return a.id == id; });
  if (found == all->end()) return std::nullopt;
  return *found;
}

void ApplicationStore::setState(std::string_view id, std::string_view state) {
  writeFile(existingApplicationDir(id) / kStateFile, state);
  markChanged();
}

void ApplicationStore::storeSeal(std::string_view id, std::span<const std::uint8_t> package) {
  const fs::path dir = existingApplicationDir(id);
  try {
    writeFileAtomically(dir / kSealFile, package);
  } catch (const std::system_error& e) {
    throw StoreError(e.what());
  }
  writeFile(dir / kStateFile, protocol::kStateMade);
  markChanged();
}

std::vector<std::uint8_t> ApplicationStore::readSeal(std::string_view id) const {
  const std::optional<std::string> package = readFileUpTo(existingApplicationDir(id) / kSealFile, kMaxSealFile);
  if (!package) throw StoreError("application " + std::string(id) + " has no seal");
  return {package->begin(), package->end()};
}

void ApplicationStore::remove(std::string_view id) {
  const fs::path dir = existingApplicationDir(id);
  std::string trashed = (trash_ / (std::string(id) + ".XXXXXX")).string();
  if (::mkdtemp(trashed.data()) == nullptr || ::rename(dir.c_str(), trashed.c_str()) != 0) {
    throw StoreError("cannot delete application " + std::string(id) + ": " + std::strerror(errno));
  }
  std::error_code ec;
  fs::remove_all(trashed, ec);
  try {
    syncDirectory(applications_);
  } catch (const std::system_error& e) {
    throw StoreError(e.what());
  }
  markChanged();
}

}  // namespace vz::appserver
