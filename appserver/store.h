// The application server's data directory:
//
//   <data>/applications.sqlite  one row per application (WAL journal):
//                               id, key serial, record text (GBK), time of
//                               arrival, state code, seal package once made
//   <data>/archives/<row>       the decrypted archive of papers of each row
//   <data>/incoming/            receptions under way (staged, then moved in)
//
// Every change is one transaction, so each application is whole after a
// kill at any moment: an archive is moved into place before its row
// commits (an archive without a row is removed when the server starts), a
// seal and its state "7" are written together. Lookups by key serial and by
// id use indexes, so a request costs the same with ten applications or a
// hundred thousand. Several processes (the server and operator commands)
// may use one directory at a time.
//
// A data directory of the earlier layout (applications/<id>/ folders of
// files) is taken over once, when a store is first opened on it: its
// applications are copied into the database in one transaction (archives
// linked, not copied), and then the old folders are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// The disk (or the database) is full: nothing of the change was stored.
class StoreFull : public StoreError {
 public:
  using StoreError::StoreError;
};

struct StoredApplication {
  std::string id;  // a GUID text; also the seal id of its seal
  application::ApplicationRecord record;
  std::string received;
  std::string state;
  bool hasSeal = false;
  std::filesystem::path archive;
};

// Whether text has the form of an application id.
bool isApplicationId(std::string_view text);

class ApplicationStore {
 public:
  // Creates the directory (0700) and the database when missing, and takes
  // over a directory of the earlier layout. Throws StoreError.
  explicit ApplicationStore(std::filesystem::path dataDir);
  ~ApplicationStore();
  ApplicationStore(const ApplicationStore&) = delete;
  ApplicationStore& operator=(const ApplicationStore&) = delete;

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
  };
  Staging stage();

  // Stores the record with the time of arrival and state "1", and the
  // staged archive (which the caller has written and flushed to
  // file("archive")). Returns its id.
  std::string commit(Staging& staging, const application::ApplicationRecord& record);

  // Applications taken in as they are, in one transaction: for loading many
  // at once. Each archive file is linked into the store, not copied.
  struct Import {
    std::string id;  // empty: a new one
    application::ApplicationRecord record;
    std::string received;
    std::string state;
    std::optional<std::vector<std::uint8_t>> seal;
    std::filesystem::path archive;
  };
  // Skips the ones whose id is already stored. Returns how many it added.
  std::size_t importApplications(std::span<const Import> applications);

  // Every application, in order of arrival.
  std::vector<StoredApplication> list() const;
  // The applications made with the key of this serial, in order of arrival.
  std::vector<StoredApplication> applicationsOfKey(std::string_view ukid) const;
  std::optional<StoredApplication> find(std::string_view id) const;

  // Throws StoreError when the application does not exist.
  void setState(std::string_view id, std::string_view state);
  // Stores the seal package and state "7" together.
  void storeSeal(std::string_view id, std::span<const std::uint8_t> package);
  std::vector<std::uint8_t> readSeal(std::string_view id) const;
  void remove(std::string_view id);

  // Free bytes on the data directory's file system.
  std::uintmax_t freeBytes() const;

  class Database;  // the connections to the database (store.cpp)

 private:
  void takeOverFolders();

  std::filesystem::path dataDir_;
  std::filesystem::path archives_;
  std::filesystem::path incoming_;
  std::unique_ptr<Database> db_;
};

}  // namespace vz::appserver
