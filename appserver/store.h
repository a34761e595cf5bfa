// The application server's data directory:
//
//   <data>/applications/<id>/record    the application record text (GBK)
//                           /received  "%Y-%m-%d %H:%M:%S" of its arrival
//                           /state     its state code
//                           /archive   the decrypted archive of papers
//                           /seal      the seal package, once made
//   <data>/incoming/   applications being received (staged, then renamed in)
//   <data>/trash/      applications being deleted
//   <data>/generation  replaced after every change
//
// An application appears whole or not at all: it is staged in incoming/ and
// renamed into applications/ once every file is on disk. Single files are
// replaced atomically. Several processes (the server and operator commands)
// may use one directory at a time. Each keeps the applications in memory
// and reads them again only when the generation file has been replaced
// (every change through this class replaces it), so a request costs one
// stat, not a walk through every application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "application/record/application_record.h"

namespace vz::appserver {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredApplication {
  std::string id;  // a GUID text; also the seal id of its seal
  application::ApplicationRecord record;
  std::string received;
  std::string state;
  bool hasSeal = false;
  std::filesystem::path archive;
};

// Whether text has the form of an application id (so it can name a folder).
bool isApplicationId(std::string_view text);

class ApplicationStore {
 public:
  // Creates the folders that are missing. Throws StoreError.
  explicit ApplicationStore(std::filesystem::path dataDir);

  // Removes what an interrupted reception or deletion left behind; only the
  // server does this, when it starts.
  void removeLeftovers();

  // A folder in incoming/ for one reception, removed again unless committed.
  class Staging {
   public:
    Staging(Staging&&) noexcept;
    ~Staging();
    std::filesystem::path file(std::string_view name) const { return dir_ / name; }

   private:
    friend class ApplicationStore;
    explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
    bool committed_ = false;
  };
  Staging stage();

  // Writes the record, the time of arrival and state "1" beside the staged
  // archive (which the caller has written and flushed to file("archive"))
  // and moves the application into place. Returns its id.
  std::string commit(Staging& staging, const application::ApplicationRecord& record);

  using Snapshot = std::shared_ptr<const std::vector<StoredApplication>>;
  // Every complete application, oldest first; unreadable ones are skipped.
  // The snapshot stays as it is while the store changes.
  Snapshot snapshot() const;
  std::vector<StoredApplication> list() const { return *snapshot(); }
  std::optional<StoredApplication> find(std::string_view id) const;

  // Throws StoreError when the application does not exist.
  void setState(std::string_view id, std::string_view state);
  // Stores the seal package, then sets state "7".
  void storeSeal(std::string_view id, std::span<const std::uint8_t> package);
  std::vector<std::uint8_t> readSeal(std::string_view id) const;
  void remove(std::string_view id);

 private:
  // Which generation file a snapshot was read under: the file is replaced,
  // never rewritten, so a new inode or time means a change.
  struct Stamp {
    std::uint64_t inode = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  std::filesystem::path applicationDir(std::string_view id) const;
  std::filesystem::path existingApplicationDir(std::string_view id) const;
  std::optional<StoredApplication> load(const std::filesystem::path& dir, std::string id) const;
  std::vector<StoredApplication> readAll() const;
  std::optional<Stamp> generationStamp() const;
  void markChanged();

  std::filesystem::path applications_;
  std::filesystem::path incoming_;
  std::filesystem::path trash_;
  std::filesystem::path generation_;
  mutable std::mutex cacheMutex_;
  mutable std::optional<Stamp> cachedStamp_;
  mutable Snapshot cached_;
};

}  // namespace vz::appserver
