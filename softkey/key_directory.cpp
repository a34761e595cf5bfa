/*
 * Stores software keys, one file each, plus a plug table in a directory that several processes
 * share. key and plugTable cache each parsed file together with its stamp and the shared change
 * count at the time of reading, and reuse the cache only while both are unchanged. Each writer
 * (updateKey, createKey, deleteKey, plug, unplug) first calls ensureDirectory, which creates the
 * counter, then takes the flock. It changes files through replaceFile or removeFile, which make
 * the counter odd around the change, and then refreshes its own cache. Failures from the file
 * system and parser become StoreError kinds.
 */
#include "softkey/key_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "softkey/faults.h"

namespace vz::softkey {
namespace {

constexpr const char* kKeySuffix = ".key";
constexpr const char* kPlugFileName = "slots";
constexpr const char* kLockFileName = ".lock";
constexpr const char* kCounterFileName = ".changes";

// A full disk or an exceeded quota maps to Full and every other errno to Io. The default argument
// reads errno at the call, so callers that run other system calls first pass a saved value.
[[noreturn]] void ioFailure(const std::string& what, const std::filesystem::path& path, int error = errno) {
  const auto kind = (error == ENOSPC || error == EDQUOT) ? StoreError::Kind::Full : StoreError::Kind::Io;
  throw StoreError(kind, what + " " + path.string() + ": " + std::strerror(error));
}

std::int64_t nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// A missing file has the all-zero stamp.
FileStamp stampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file gives the zero stamp, which callers use as "does not exist". Any other stat
    // failure throws.
    if (errno == ENOENT) return FileStamp{};
    ioFailure("cannot examine", file);
  }
  return stampOf(st);
}

struct FileContent {
  Bytes bytes;
  FileStamp stamp;
};

// The whole file, or nothing when it does not exist. Reads at most one byte
// more than any valid file may hold, so an oversized file is refused by the
// parser instead of being read into memory.
std::optional<FileContent> readWhole(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    ioFailure("cannot open", file);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ioFailure("cannot examine", file);
  // The buffer holds min(size, kKeyCapacity) + 1 bytes. For a 10-byte file that is 11 bytes: 10
  // are read, then EOF. A file larger than the capacity yields capacity + 1 bytes, which the
  // parser refuses.
  FileContent content{Bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kKeyCapacity) + 1), stampOf(st)};
  std::size_t done = 0;
  while (done < content.bytes.size()) {
    const ssize_t n = ::read(fd.get(), content.bytes.data() + done, content.bytes.size() - done);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ioFailure("cannot read", file);
    // EOF before the buffer is full (the file shrank after fstat) ends the loop, and resize keeps
    // only the bytes read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.bytes.resize(done);
  return content;
}

// Turns a parser FormatError into a Damaged StoreError that names the file; other exceptions pass
// through unchanged.
template <typename Parse>
auto parsed(const FileContent& content, const std::filesystem::path& file, Parse parse) {
  try {
    return parse(content.bytes);
  } catch (const FormatError& e) {
    throw StoreError(StoreError::Kind::Damaged, file.string() + ": " + e.what());
  }
}

// Temporary files of writers that died before their rename; only ever
// removed under the directory lock, when no writer can be using them.
void removeStaleTemporaries(const std::filesystem::path& file) {
  // Matches names of the form "." + filename + "." followed by exactly six characters, in the same
  // directory. Iteration and removal errors are ignored.
  const std::string prefix = "." + file.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace

// The shared change counter: one 64-bit word in "<dir>/.changes", mapped by
// every process that uses the directory. Writers make it odd for the time of a
// replace and even again afterwards (always to a new value); a reader trusts
// what it cached only while the word is even and unchanged.
class ChangeCounter {
 public:
  // With create false, a missing file, a file too short to hold the word, or a failed map gives
  // nullptr so readers can go on without a counter. With create true, each of these throws.
  static std::unique_ptr<ChangeCounter> open(const std::filesystem::path& dir, bool create) {
    const auto file = dir / kCounterFileName;
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (!fd) {
      if (create) ioFailure("cannot create", file);
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ioFailure("cannot examine", file);
    // A word the creator has not sized yet cannot be mapped safely.
    if (st.st_size < static_cast<off_t>(sizeof(std::uint64_t))) {
      if (!create) return nullptr;
      // ftruncate extends the file with zero bytes, so a new counter starts at 0, which is even.
      if (::ftruncate(fd.get(), sizeof(std::uint64_t)) != 0) ioFailure("cannot size", file);
    }
    // MAP_SHARED makes stores visible to every process that maps the file. The mapping stays valid
    // after fd is closed when open returns.
    void* map = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
      if (create) ioFailure("cannot map", file);
      return nullptr;
    }
    return std::unique_ptr<ChangeCounter>(new ChangeCounter(static_cast<std::uint64_t*>(map)));
  }
  ~ChangeCounter() { ::munmap(word_, sizeof(std::uint64_t)); }
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

  std::uint64_t load() const { return word().load(std::memory_order_acquire); }
  void beginWrite() {
    // Examples: 4 becomes 5. A leftover 5 becomes 7, so readers that cached at 4 or 6 both see a
    // different value.
    const std::uint64_t now = load();  // odd already: a writer died mid-replace; move on to a new odd value
    // The load and the store are not one atomic step; every shown caller holds the directory lock,
    // which keeps writers from interleaving.
    word().store(now % 2 == 0 ? now + 1 : now + 2, std::memory_order_release);
  }
  // Takes the odd value back to even, for example 5 to 6, which differs from the count before the
  // write.
  void endWrite() { word().store(load() + 1, std::memory_order_release); }

 private:
  // An atomic that fell back to a lock would use a lock local to one process, which other mappers
  // would not see.
  static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free, "the counter is shared between processes");
  explicit ChangeCounter(std::uint64_t* word) : word_(word) {}
  std::atomic_ref<std::uint64_t> word() const { return std::atomic_ref<std::uint64_t>(*word_); }
  std::uint64_t* word_;
};

// The directory's write lock (flock on "<dir>/.lock"), held for one change.
class KeyDirectory::Lock {
 public:
  explicit Lock(const std::filesystem::path& dir) {
    const auto file = dir / kLockFileName;
    fd_ = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) ioFailure("cannot open", file);
    // Blocks until no other process holds the lock; only an interruption by a signal is retried.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) ioFailure("cannot lock", file);
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

KeyDirectory::KeyDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}
KeyDirectory::~KeyDirectory() = default;

std::filesystem::path KeyDirectory::keyFile(const std::string& serial) const { return dir_ / (serial + kKeySuffix); }
std::filesystem::path KeyDirectory::plugFile() const { return dir_ / kPlugFileName; }

std::vector<std::string> KeyDirectory::serials() const {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing or unreadable directory yields an empty list instead of an error.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const auto& file = entry.path();
    if (file.extension() == kKeySuffix && isValidSerial(file.stem().string())) found.push_back(file.stem().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The counter file is opened lazily and never created here, so the open is retried on each call
// until a writer has created it. An odd count means a replace is in progress, and no count is
// trusted.
std::optional<std::uint64_t> KeyDirectory::stableCount() {
  if (!counter_) counter_ = ChangeCounter::open(dir_, false);
  if (!counter_) return std::nullopt;
  const std::uint64_t count = counter_->load();
  if (count % 2 != 0) return std::nullopt;
  return count;
}

bool KeyDirectory::isFresh(const FileStamp& stamp, const std::optional<std::uint64_t>& counter,
                           const std::filesystem::path& file) {
  // A value cached without a trusted count is never reused. Otherwise both the count and the
  // file's stamp must match.
  if (!counter || stableCount() != counter) return false;
  return stampOf(file) == stamp;
}

std::shared_ptr<const KeyRecord> KeyDirectory::key(const std::string& serial) {
  // An invalid serial is refused before it is used to build a path.
  if (!isValidSerial(serial)) throw StoreError(StoreError::Kind::NotFound, "no key \"" + serial + "\"");
  const auto file = keyFile(serial);
  // operator[] may insert an empty entry; it is erased again below if the file is missing.
  auto& cached = keys_[serial];
  if (cached.value && isFresh(cached.stamp, cached.counter, file)) return cached.value;
  const auto counter = stableCount();  // before the read: a change after it shows as a new count
  const auto content = readWhole(file);
  if (!content) {
    keys_.erase(serial);
    throw StoreError(StoreError::Kind::NotFound, "no key \"" + serial + "\" in " + dir_.string());
  }
  // A parse failure throws before cached is touched, so the stale entry is not reused while the
  // file keeps a new stamp.
  auto record = std::make_shared<const KeyRecord>(parsed(*content, file, parseKey));
  // A file whose record names another serial is treated as damaged and is not cached.
  if (record->serial != serial) throw StoreError(StoreError::Kind::Damaged, file.string() + ": holds another key");
  cached = Cached<KeyRecord>{record, content->stamp, counter};
  return record;
}

// A missing plug file yields an empty table that is cached with the zero stamp, so the later
// creation of the file changes the stamp and forces a re-read.
std::shared_ptr<const PlugTable> KeyDirectory::plugTable() {
  const auto file = plugFile();
  if (plugs_.value && isFresh(plugs_.stamp, plugs_.counter, file)) return plugs_.value;
  const auto counter = stableCount();
  const auto content = readWhole(file);
  auto table = content ? std::make_shared<const PlugTable>(parsed(*content, file, parsePlugTable))
                       : std::make_shared<const PlugTable>();
  plugs_ = Cached<PlugTable>{table, content ? content->stamp : FileStamp{}, counter};
  return table;
}

void KeyDirectory::ensureDirectory() {
  std::error_code ec;
  // Permissions are set only when the directory was created here; a failure in either call leaves
  // ec set and throws below.
  if (std::filesystem::create_directories(dir_, ec)) {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  }
  if (ec) throw StoreError(StoreError::Kind::Io, "cannot create key directory " + dir_.string() + ": " + ec.message());
  // Creates the counter when it is missing; replaceFile and removeFile dereference counter_ and
  // rely on this having run first.
  if (!counter_) counter_ = ChangeCounter::open(dir_, true);
}

void KeyDirectory::replaceFile(const std::filesystem::path& file, const Bytes& content) {
  // Runs only under the directory lock, as its callers hold it, so no live writer owns the files
  // it removes.
  removeStaleTemporaries(file);
  counter_->beginWrite();
  try {
    writeFileAtomically(file, content);
  } catch (const std::system_error& e) {
    // The counter is made even again before rethrowing, so a failed write does not leave readers
    // unable to trust any count.
    counter_->endWrite();
    const int error = e.code().value();
    throw StoreError(error == ENOSPC || error == EDQUOT ? StoreError::Kind::Full : StoreError::Kind::Io, e.what());
  }
  counter_->endWrite();
}

void KeyDirectory::removeFile(const std::filesystem::path& file) {
  counter_->beginWrite();
  // A file that is already gone counts as removed.
  const bool removed = ::unlink(file.c_str()) == 0 || errno == ENOENT;
  // errno is saved immediately after unlink so that nothing run before ioFailure can change it.
  const int error = errno;
  counter_->endWrite();
  if (!removed) ioFailure("cannot remove", file, error);
  try {
    syncDirectory(dir_);
  } catch (const std::system_error& e) {
    throw StoreError(StoreError::Kind::Io, e.what());
  }
}

void KeyDirectory::writePlugTable(const PlugTable& table) {
  const auto file = plugFile();
  replaceFile(file, serializePlugTable(table));
  // Caches the table just written, under the lock, with the new stamp and the even count that
  // endWrite left.
  plugs_ = Cached<PlugTable>{std::make_shared<const PlugTable>(table), stampOf(file), stableCount()};
}

std::shared_ptr<const KeyRecord> KeyDirectory::updateKey(const std::string& serial,
                                                         const std::function<bool(KeyRecord&)>& mutate) {
  // The directory must exist before the lock, since the lock file lives inside it.
  ensureDirectory();
  Lock lock(dir_);
  const auto current = key(serial);  // under the lock, a fresh cache is the latest file
  KeyRecord next = *current;
  // If mutate reports no change, nothing is written and the generation stays as it was.
  if (!mutate(next)) return current;
  // For example, generation 7 becomes 8 in the written record.
  next.generation = current->generation + 1;
  Bytes content;
  try {
    content = serializeKey(next);
  } catch (const FormatError& e) {
    // A record that no longer serializes is reported as Full, so callers see the key's capacity as
    // exhausted.
    throw StoreError(StoreError::Kind::Full, e.what());
  }
  const auto file = keyFile(serial);
  // Named crash points on both sides of the replace let tests stop the process before and after
  // the new file is in place.
  crashPoint("before a key file is replaced");
  replaceFile(file, content);
  crashPoint("after a key file is replaced");
  auto record = std::make_shared<const KeyRecord>(std::move(next));
  keys_[serial] = Cached<KeyRecord>{record, stampOf(file), stableCount()};
  return record;
}

void KeyDirectory::createKey(const KeyRecord& key) {
  Bytes content;
  try {
    // Serializes before any disk work, so a record that cannot be stored changes nothing on disk.
    content = serializeKey(key);
  } catch (const FormatError& e) {
    throw StoreError(StoreError::Kind::Invalid, e.what());
  }
  ensureDirectory();
  Lock lock(dir_);
  const auto file = keyFile(key.serial);
  // A nonzero stamp means a file is already there, checked under the lock so two creators cannot
  // both pass.
  if (stampOf(file) != FileStamp{}) {
    throw StoreError(StoreError::Kind::AlreadyExists, "a key \"" + key.serial + "\" already exists");
  }
  replaceFile(file, content);
  // Drops any cached entry so the next key call reads the new file from disk.
  keys_.erase(key.serial);
}

void KeyDirectory::deleteKey(const std::string& serial) {
  ensureDirectory();
  Lock lock(dir_);
  const auto file = keyFile(serial);
  // Invalid serials are refused before the path is tested, and a missing file is reported as
  // NotFound.
  if (!isValidSerial(serial) || stampOf(file) == FileStamp{}) {
    throw StoreError(StoreError::Kind::NotFound, "no key \"" + serial + "\" in " + dir_.string());
  }
  PlugTable table = *plugTable();
  const auto plugged = std::remove_if(table.entries.begin(), table.entries.end(),
                                      [&](const PlugEntry& entry) { return entry.serial == serial; });
  if (plugged != table.entries.end()) {
    table.entries.erase(plugged, table.entries.end());
    // The plug table is rewritten before the key file is removed, so a crash in between leaves an
    // unplugged key instead of a slot naming a missing file.
    writePlugTable(table);
  }
  removeFile(file);
  keys_.erase(serial);
}

CK_SLOT_ID KeyDirectory::plug(const std::string& serial) {
  ensureDirectory();
  Lock lock(dir_);
  // Checks that the key exists and parses before any slot is handed out.
  key(serial);  // NotFound / Damaged: nothing to plug
  PlugTable table = *plugTable();
  for (const auto& entry : table.entries) {
    // An already plugged key returns its slot without writing anything.
    if (entry.serial == serial) return entry.slot;
  }
  // Post-increment: with nextSlot 3 the key gets slot 3 and the table stores 4. Since unplug never
  // lowers nextSlot, a freed slot number is not handed out again here.
  const CK_SLOT_ID slot = table.nextSlot++;
  table.entries.push_back(PlugEntry{slot, serial});
  writePlugTable(table);
  return slot;
}

bool KeyDirectory::unplug(const std::string& serial) {
  ensureDirectory();
  Lock lock(dir_);
  PlugTable table = *plugTable();
  const auto plugged = std::remove_if(table.entries.begin(), table.entries.end(),
                                      [&](const PlugEntry& entry) { return entry.serial == serial; });
  // Returns false with nothing written when the serial has no entry.
  if (plugged == table.entries.end()) return false;
  table.entries.erase(plugged, table.entries.end());
  writePlugTable(table);
  return true;
}

}  // namespace vz::softkey
