// A key directory: the software keys (one file each) and the plug table.
//
// Several processes may use one directory at once. Every change is made under
// an exclusive lock on "<dir>/.lock", from the latest file, and is on disk
// (atomic replace, fsync) before the call returns. Readers take no lock: they
// keep what they parsed and re-read a file only when it changed. A change is
// noticed through the file's identity (inode, size, times) together with the
// shared change counter "<dir>/.changes", which every writer bumps around each
// replace, so that even a replace that reuses an inode within one clock tick
// is seen.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "softkey/key_format.h"

namespace vz::softkey {

class StoreError : public std::runtime_error {
 public:
  enum class Kind {
    NotFound,       // no such key
    AlreadyExists,  // a key with that serial exists
    Damaged,        // a file that does not parse
    Full,           // the key's capacity or the disk is exhausted
    Invalid,        // a record that cannot be stored (a field too long)
    Io,             // any other failure of the file system
  };
  StoreError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Identity of a file as the kernel reports it; all zero for a missing file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class ChangeCounter;

class KeyDirectory {
 public:
  explicit KeyDirectory(std::filesystem::path dir);
  ~KeyDirectory();
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path keyFile(const std::string& serial) const;

  // The serials of the keys in the directory, sorted.
  std::vector<std::string> serials() const;
  // Throws StoreError (NotFound, Damaged, Io).
  std::shared_ptr<const KeyRecord> key(const std::string& serial);
  // An empty table when the directory has none. Throws StoreError (Damaged, Io).
  std::shared_ptr<const PlugTable> plugTable();

  // Changes one key: mutate works on a copy of the latest record and returns
  // whether it changed it; only a changed record is written (its generation
  // raised). Returns the record as it now stands. Exceptions from mutate pass
  // through with nothing written.
  std::shared_ptr<const KeyRecord> updateKey(const std::string& serial, const std::function<bool(KeyRecord&)>& mutate);

  void createKey(const KeyRecord& key);         // StoreError AlreadyExists when the serial is taken
  void deleteKey(const std::string& serial);    // unplugs it first
  CK_SLOT_ID plug(const std::string& serial);   // a plugged key keeps its slot
  bool unplug(const std::string& serial);       // false when it was not plugged

 private:
  template <typename T>
  struct Cached {
    std::shared_ptr<const T> value;
    FileStamp stamp;
    std::optional<std::uint64_t> counter;  // the change count the value was read at, when trustworthy
  };
  class Lock;

  std::filesystem::path plugFile() const;
  bool isFresh(const FileStamp& stamp, const std::optional<std::uint64_t>& counter, const std::filesystem::path& file);
  std::optional<std::uint64_t> stableCount();
  void replaceFile(const std::filesystem::path& file, const Bytes& content);
  void removeFile(const std::filesystem::path& file);
  void writePlugTable(const PlugTable& table);
  void ensureDirectory();

  std::filesystem::path dir_;
  std::unique_ptr<ChangeCounter> counter_;
  std::map<std::string, Cached<KeyRecord>> keys_;
  Cached<PlugTable> plugs_;
};

}  // namespace vz::softkey
