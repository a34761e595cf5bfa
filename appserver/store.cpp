/*
 * Keeps applications in a SQLite database under a private data directory, with each application's
 * archive stored as a file in archives named by its never-reused row number. New applications are
 * built in a temporary folder under incoming from stage(); commit() inserts the row, moves the
 * archive into place and commits, unlinking the file if the commit fails. Connections come from a
 * pool inside Database, each lent to one caller at a time through a Lease, and multi-statement
 * writes run inside an IMMEDIATE transaction. At construction an older per-folder layout is
 * imported and its folders removed, and removeLeftovers clears staging folders and archives that
 * no row names.
 */
#include "appserver/store.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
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

constexpr std::string_view kDatabaseFile = "applications.sqlite";
// A connection waits up to 30 seconds for a lock held by another connection before a statement
// fails as busy.
constexpr int kBusyTimeoutMs = 30'000;

// The schema; user_version tells which one a database has.
constexpr int kSchemaVersion = 1;
// Every statement uses IF NOT EXISTS, so running the schema on each start leaves an existing
// database's data as it is.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS applications ("
    "  row INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: names the archive file
    "  id TEXT NOT NULL UNIQUE,"                // the seal id too
    "  ukid TEXT NOT NULL,"
    "  record BLOB NOT NULL,"
    "  received TEXT NOT NULL,"
    "  state TEXT NOT NULL,"
    "  seal BLOB);"
    "CREATE INDEX IF NOT EXISTS applications_by_key ON applications(ukid);"
    "PRAGMA user_version = 1;";

// Column order matters: storedOf reads row, id, record, received, state and a seal flag by
// position, and callers append their WHERE and ORDER BY clauses after the trailing space.
constexpr const char* kColumns = "SELECT row, id, record, received, state, seal IS NOT NULL FROM applications ";

// The earlier layout's files.
constexpr std::uintmax_t kMaxOldFile = 64 * 1024;

// Creates the directory and any parents, then forces mode 0700 even when it already existed.
void makePrivateDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreError("cannot create " + dir.string() + ": " + ec.message());
  // Whatever the umask: applications hold people's papers.
  if (::chmod(dir.c_str(), 0700) != 0) throw StoreError("cannot make " + dir.string() + " private: " + std::strerror(errno));
}

// Returns nullopt for a missing, unreadable or larger-than-limit file rather than throwing, so a
// damaged old folder is skipped instead of stopping the start.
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

void syncDirectoryOrThrow(const fs::path& dir) {
  try {
    syncDirectory(dir);
  } catch (const std::system_error& e) {
    throw StoreError(e.what());
  }
}

bool isDiskFull(int code) { return code == ENOSPC || code == EDQUOT; }

[[noreturn]] void throwFileError(const std::string& what, int code) {
  const std::string text = what + ": " + std::strerror(code);
  if (isDiskFull(code)) throw StoreFull(text);
  throw StoreError(text);
}

}  // namespace

// Accepts only the 36-character form with dashes at positions 8, 13, 18 and 23 and uppercase
// hexadecimal elsewhere, so a lowercase id is rejected; find relies on this to refuse other text
// before querying.
bool isApplicationId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The database: a pool of connections, one lent to each caller at a time.
class ApplicationStore::Database {
 public:
  // The first connection switches to write-ahead logging, which SQLite keeps in the database file,
  // and refuses a schema newer than kSchemaVersion before creating tables; the lease returns that
  // connection to the pool when the constructor ends.
  explicit Database(fs::path file) : file_(std::move(file)) {
    Lease c = lease();
    execute(c.get(), "PRAGMA journal_mode=WAL");
    const std::int64_t version = integer(c.get(), "PRAGMA user_version");
    if (version > kSchemaVersion) {
      throw StoreError(file_.string() + " was written by a newer appserver (schema " + std::to_string(version) + ")");
    }
    execute(c.get(), kSchema);
  }

  // Closes only idle connections, so every Lease must have been returned before the Database goes.
  ~Database() {
    for (sqlite3* connection : idle_) sqlite3_close_v2(connection);
  }

  class Lease {
   public:
    Lease(Database& db, sqlite3* connection) : db_(&db), connection_(connection) {}
    // A moved-from lease holds null and gives nothing back, so each connection returns to the pool
    // once.
    Lease(Lease&& other) noexcept : db_(other.db_), connection_(std::exchange(other.connection_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (connection_ != nullptr) db_->giveBack(connection_);
    }
    sqlite3* get() const { return connection_; }

   private:
    Database* db_;
    sqlite3* connection_;
  };

  // Reuses the most recently returned connection, or opens a new one outside the lock when none is
  // idle, so the pool grows to the peak number of simultaneous callers.
  Lease lease() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        sqlite3* connection = idle_.back();
        idle_.pop_back();
        return Lease(*this, connection);
      }
    }
    return Lease(*this, open());
  }

  // One prepared statement, finalised when it goes.
  class Statement {
   public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
      if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
        fail("cannot prepare a query");
      }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound view may go before step runs.
      check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
      return *this;
    }
    Statement& bindBlob(int index, std::span<const std::uint8_t> bytes) {
      check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
      return *this;
    }
    Statement& bindInteger(int index, std::int64_t value) {
      check(sqlite3_bind_int64(statement_, index, value));
      return *this;
    }
    // True while there is a row to read.
    bool step() {
      const int code = sqlite3_step(statement_);
      if (code == SQLITE_ROW) return true;
      // Any result other than a row or the end, such as busy after the timeout or a constraint
      // failure, throws.
      if (code != SQLITE_DONE) fail("the query failed");
      return false;
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    // Reads through column_blob so text and blob columns both come back byte for byte, embedded
    // zeros included; a NULL column gives an empty string.
    std::string text(int column) const {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
      return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

   private:
    void check(int code) {
      if (code != SQLITE_OK) fail("cannot bind a value");
    }
    // The low byte of the extended code is the primary result code, so every SQLITE_FULL variant
    // becomes StoreFull.
    [[noreturn]] void fail(const std::string& what) const {
      const int code = sqlite3_extended_errcode(db_);
      const std::string text = "the application database: " + what + ": " + sqlite3_errmsg(db_);
      if ((code & 0xFF) == SQLITE_FULL) throw StoreFull(text);
      throw StoreError(text);
    }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
  };

  // Runs several semicolon-separated statements, which the schema needs, and frees SQLite's
  // message before throwing.
  static void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      const std::string text = std::string("the application database: ") + (message ? message : sqlite3_errstr(code));
      sqlite3_free(message);
      if ((code & 0xFF) == SQLITE_FULL) throw StoreFull(text);
      throw StoreError(text);
    }
  }

  static std::int64_t integer(sqlite3* db, std::string_view sql) {
    Statement query(db, sql);
    return query.step() ? query.integer(0) : 0;
  }

  // A write transaction, rolled back unless committed.
  class Transaction {
   public:
    // BEGIN IMMEDIATE takes the write lock at once, so a second writer waits on the busy timeout
    // here rather than failing later inside the transaction.
    explicit Transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
    // A transaction left uncommitted, including by an exception, is rolled back and the rollback's
    // result ignored.
    ~Transaction() {
      if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
      execute(db_, "COMMIT");
      db_ = nullptr;
    }

   private:
    sqlite3* db_;
  };

 private:
  // NOMUTEX leaves thread safety to the pool: the lease keeps each connection to one caller at a
  // time.
  sqlite3* open() {
    sqlite3* connection = nullptr;
    const int code = sqlite3_open_v2(file_.c_str(), &connection,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
      const std::string reason = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
      sqlite3_close_v2(connection);
      throw StoreError("cannot open " + file_.string() + ": " + reason);
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    try {
      // A commit is on the disk when it returns.
      execute(connection, "PRAGMA synchronous=FULL");
    } catch (...) {
      // Closed here because no Lease owns the connection yet.
      sqlite3_close_v2(connection);
      throw;
    }
    return connection;
  }

  void giveBack(sqlite3* connection) {
    std::lock_guard lock(mutex_);
    idle_.push_back(connection);
  }

  fs::path file_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
};

namespace {

using Statement = ApplicationStore::Database::Statement;

}  // namespace

// The directories are made private before the database file is created inside them, and the old
// layout is taken over last, once the database can accept rows.
ApplicationStore::ApplicationStore(fs::path dataDir)
    : dataDir_(std::move(dataDir)), archives_(dataDir_ / "archives"), incoming_(dataDir_ / "incoming") {
  makePrivateDirectory(dataDir_);
  makePrivateDirectory(archives_);
  makePrivateDirectory(incoming_);
  db_ = std::make_unique<Database>(dataDir_ / kDatabaseFile);
  takeOverFolders();
}

ApplicationStore::~ApplicationStore() = default;

ApplicationStore::Staging::Staging(Staging&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

ApplicationStore::Staging::~Staging() {
  if (dir_.empty()) return;
  // Errors are ignored so the destructor never throws; a folder it cannot remove is cleared by
  // removeLeftovers.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ApplicationStore::Staging ApplicationStore::stage() {
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the folder with mode 0700.
  std::string pattern = (incoming_ / "XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throwFileError("cannot create a folder in " + incoming_.string(), errno);
  return Staging(pattern);
}

std::string ApplicationStore::commit(Staging& staging, const application::ApplicationRecord& record) {
  const std::string id = newGuidText();
  const std::string recordText = application::writeApplicationRecord(record);
  // The lease is declared before the transaction, so the transaction rolls back before the
  // connection goes back to the pool.
  Database::Lease c = db_->lease();
  Database::Transaction transaction(c.get());
  Statement insert(c.get(), "INSERT INTO applications (id, ukid, record, received, state) VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, id).bind(2, record.ukid).bind(3, recordText);
  insert.bind(4, crypto::signingTimeNow()).bind(5, protocol::kStateWaiting);  // the same local-time text
  insert.step();
  // The row number from the insert names the archive; AUTOINCREMENT never reuses it, so no other
  // application's archive can sit there.
  const fs::path archive = archives_ / std::to_string(sqlite3_last_insert_rowid(c.get()));
  // The archive is in place before the row commits; should the commit fail,
  // it goes again (and one left by a kill is removed at the next start).
  if (::rename(staging.file("archive").c_str(), archive.c_str()) != 0) {
    throwFileError("cannot move the archive into " + archives_.string(), errno);
  }
  try {
    // The directory is synced before the commit so the renamed archive is on disk whenever the row
    // is.
    syncDirectoryOrThrow(archives_);
    transaction.commit();
  } catch (...) {
    ::unlink(archive.c_str());
    throw;
  }
  return id;
}

// Adds each import whose id is not already stored, in the given order and in one transaction, and
// returns how many were added; an empty id gets a new GUID. Archives are hard-linked rather than
// copied, so the old folders can be removed afterwards.
std::size_t ApplicationStore::importApplications(std::span<const Import> applications) {
  Database::Lease c = db_->lease();
  Database::Transaction transaction(c.get());
  std::vector<fs::path> linked;
  try {
    std::size_t added = 0;
    for (const Import& a : applications) {
      const std::string id = a.id.empty() ? newGuidText() : a.id;
      Statement known(c.get(), "SELECT 1 FROM applications WHERE id = ?");
      // An id already present is skipped, so a rerun after a partial takeover adds nothing twice.
      if (known.bind(1, id).step()) continue;
      Statement insert(c.get(),
                       "INSERT INTO applications (id, ukid, record, received, state, seal) VALUES (?, ?, ?, ?, ?, ?)");
      insert.bind(1, id).bind(2, a.record.ukid).bind(3, application::writeApplicationRecord(a.record));
      insert.bind(4, a.received).bind(5, a.state);
      if (a.seal) insert.bindBlob(6, *a.seal);
      insert.step();
      const fs::path archive = archives_ / std::to_string(sqlite3_last_insert_rowid(c.get()));
      ::unlink(archive.c_str());  // one a kill left behind
      if (::link(a.archive.c_str(), archive.c_str()) != 0) {
        throwFileError("cannot link " + a.archive.string() + " into " + archives_.string(), errno);
      }
      linked.push_back(archive);
      ++added;
    }
    syncDirectoryOrThrow(archives_);
    transaction.commit();
    return added;
  } catch (...) {
    // On failure the links made so far are removed and the transaction's destructor rolls back
    // every inserted row.
    for (const fs::path& path : linked) ::unlink(path.c_str());
    throw;
  }
}

// Does nothing when no old applications folder exists, and removes the old folders after a
// successful import, so the takeover runs once per data directory.
void ApplicationStore::takeOverFolders() {
  const fs::path old = dataDir_ / "applications";
  std::error_code ec;
  if (!fs::is_directory(old, ec)) return;
  std::vector<Import> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(old, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isApplicationId(name)) continue;
    const auto recordText = readFileUpTo(entry.path() / "record", kMaxOldFile);
    const auto received = readFileUpTo(entry.path() / "received", kMaxOldFile);
    const auto state = readFileUpTo(entry.path() / "state", kMaxOldFile);
    const auto seal = readFileUpTo(entry.path() / "seal", kMaxOldFile);
    // A folder missing a required file, or with one over 64 KiB, is left out; the seal file is
    // optional.
    if (!recordText || !received || !state || !fs::is_regular_file(entry.path() / "archive", ec)) continue;
    Import a;
    try {
      a.record = application::readApplicationRecordText(*recordText);
    } catch (const application::RecordError&) {
      continue;  // the earlier store skipped it too
    }
    a.id = name;
    a.received = *received;
    // A seal written by a process killed before its state is made now.
    a.state = seal ? std::string(protocol::kStateMade) : *state;
    if (seal) a.seal.emplace(seal->begin(), seal->end());
    a.archive = entry.path() / "archive";
    found.push_back(std::move(a));
  }
  if (ec) throw StoreError("cannot read " + old.string() + ": " + ec.message());
  // Sorting by received text and then id gives the old applications their rows, and so their
  // archive names and list order, in the order they arrived.
  std::sort(found.begin(), found.end(),
            [](const Import& a, const Import& b) { return std::tie(a.received, a.id) < std::tie(b.received, b.id); });
  importApplications(found);
  // Everything is in the database: the folders can go.
  for (const std::string_view leftover : {"applications", "trash", "generation"}) fs::remove_all(dataDir_ / leftover, ec);
}

// Clears every staging folder under incoming, then deletes each entry in archives whose name is
// not exactly the decimal number of an existing row, such as an archive left by a kill between
// rename and commit.
void ApplicationStore::removeLeftovers() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(incoming_, ec)) fs::remove_all(entry.path(), ec);
  std::vector<std::int64_t> rows;
  {
    Database::Lease c = db_->lease();
    Statement query(c.get(), "SELECT row FROM applications ORDER BY row");
    while (query.step()) rows.push_back(query.integer(0));
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(archives_, ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long long row = std::strtoll(name.c_str(), &end, 10);
    // Rows are read in ascending order, which binary_search needs: 12 is kept when row 12 exists,
    // while 12a stops strtoll before the end and is removed, as is a name with no digits.
    const bool isRow = !name.empty() && *end == '\0' && std::binary_search(rows.begin(), rows.end(), row);
    if (!isRow) fs::remove_all(entry.path(), ec);
  }
}

namespace {

// Builds the application from the columns in kColumns order; the archive path is derived from the
// row, and a record that fails to parse becomes a StoreError.
StoredApplication storedOf(const Statement& query, const fs::path& archives) {
  StoredApplication a;
  a.archive = archives / std::to_string(query.integer(0));
  a.id = query.text(1);
  try {
    a.record = application::readApplicationRecordText(query.text(2));
  } catch (const application::RecordError& e) {
    throw StoreError("the record of application " + a.id + " is damaged: " + e.what());
  }
  a.received = query.text(3);
  a.state = query.text(4);
  a.hasSeal = query.integer(5) != 0;
  return a;
}

}  // namespace

std::vector<StoredApplication> ApplicationStore::list() const {
  Database::Lease c = db_->lease();
  Statement query(c.get(), std::string(kColumns) + "ORDER BY row");
  std::vector<StoredApplication> all;
  while (query.step()) all.push_back(storedOf(query, archives_));
  return all;
}

std::vector<StoredApplication> ApplicationStore::applicationsOfKey(std::string_view ukid) const {
  Database::Lease c = db_->lease();
  Statement query(c.get(), std::string(kColumns) + "WHERE ukid = ? ORDER BY row");
  query.bind(1, ukid);
  std::vector<StoredApplication> found;
  while (query.step()) found.push_back(storedOf(query, archives_));
  return found;
}

std::optional<StoredApplication> ApplicationStore::find(std::string_view id) const {
  if (!isApplicationId(id)) return std::nullopt;
  Database::Lease c = db_->lease();
  Statement query(c.get(), std::string(kColumns) + "WHERE id = ?");
  query.bind(1, id);
  if (!query.step()) return std::nullopt;
  return storedOf(query, archives_);
}

// A single UPDATE commits on its own; zero changed rows means the id is unknown.
void ApplicationStore::setState(std::string_view id, std::string_view state) {
  Database::Lease c = db_->lease();
  Statement update(c.get(), "UPDATE applications SET state = ? WHERE id = ?");
  update.bind(1, state).bind(2, id).step();
  if (sqlite3_changes(c.get()) == 0) throw StoreError("no application " + std::string(id));
}

// The package and the made state are written by one statement, so they change together.
void ApplicationStore::storeSeal(std::string_view id, std::span<const std::uint8_t> package) {
  Database::Lease c = db_->lease();
  Statement update(c.get(), "UPDATE applications SET seal = ?, state = ? WHERE id = ?");
  update.bindBlob(1, package).bind(2, protocol::kStateMade).bind(3, id).step();
  if (sqlite3_changes(c.get()) == 0) throw StoreError("no application " + std::string(id));
}

// Throws StoreError both for an unknown id and for one with no seal yet.
std::vector<std::uint8_t> ApplicationStore::readSeal(std::string_view id) const {
  Database::Lease c = db_->lease();
  Statement query(c.get(), "SELECT seal FROM applications WHERE id = ? AND seal IS NOT NULL");
  query.bind(1, id);
  if (!query.step()) throw StoreError("application " + std::string(id) + " has no seal");
  const std::string package = query.text(0);
  return {package.begin(), package.end()};
}

void ApplicationStore::remove(std::string_view id) {
  Database::Lease c = db_->lease();
  Database::Transaction transaction(c.get());
  Statement query(c.get(), "SELECT row FROM applications WHERE id = ?");
  // The row is read inside the same transaction as the delete, so the archive name belongs to the
  // row removed.
  if (!query.bind(1, id).step()) throw StoreError("no application " + std::string(id));
  const std::int64_t row = query.integer(0);
  Statement remove(c.get(), "DELETE FROM applications WHERE row = ?");
  remove.bindInteger(1, row).step();
  transaction.commit();
  // Rows are never reused, so the archive is this application's alone; one
  // left by a kill here is removed at the next start.
  ::unlink((archives_ / std::to_string(row)).c_str());
}

// Multiplies the blocks available to an unprivileged user by the fragment size: 1000 blocks of
// 4096 bytes give 4,096,000.
std::uintmax_t ApplicationStore::freeBytes() const {
  struct statvfs info {};
  if (::statvfs(dataDir_.c_str(), &info) != 0) throwFileError("cannot read the free space of " + dataDir_.string(), errno);
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace vz::appserver
