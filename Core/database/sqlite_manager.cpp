/*
 * Opens an SQLite connection, runs SQL on it under one lock, and moves a file aside when damage in
 * it cannot be repaired. Initialize leads the way: it resolves the path, makes the folder, opens
 * the file, checks it and applies the settings, and statements are prepared and run on the handle
 * it leaves. The manager and its statement wrappers share the manager's recursive mutex, so a
 * method that holds it may call others that take it again. Failures are kept as text and as a
 * system error number, which the free functions at the top can turn into a cause together with the
 * folder's state.
 */
#include "Core/database/sqlite_manager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"

namespace Brenmoor::Database {
namespace {

namespace fs = std::filesystem;

// Group members may list and enter the folder and read the file, but not write; others get
// nothing.
constexpr mode_t kDatabaseFolderMode = 0750;
constexpr mode_t kDatabaseFileMode = 0640;
using namespace std::chrono_literals;

// Counts writes over the whole process. It is atomic because each manager has its own mutex, which
// would not order two managers against each other.
std::atomic<long long> g_write_counter{0};

std::string Stamped(const std::string& text) { return "[" + GetDbTimestamp() + "] " + text; }

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The table a write names, for its log line; "unknown" when no end follows.
std::string WrittenTable(const std::string& sql) {
  // Reads from `start` up to the first character found in `ends`. For "INSERT INTO alerts (id)"
  // the table starts at 0 + 12, past the 11 letters and one space, and the space before the
  // bracket ends it: "alerts". "DELETE FROM alerts" has nothing after the name and gives
  // "unknown".
  auto name_from = [&sql](std::size_t start, const char* ends) -> std::string {
    if (start > sql.size()) return "unknown";
    const std::size_t end = sql.find_first_of(ends, start);
    if (end == std::string::npos) return "unknown";
    return sql.substr(start, end - start);
  };
  // INSERT INTO is looked for first, so an upsert that ends in "DO UPDATE SET" is still named by
  // the table it inserts into.
  if (std::size_t at = sql.find("INSERT INTO"); at != std::string::npos) return name_from(at + 12, " (");
  if (std::size_t at = sql.find("UPDATE"); at != std::string::npos) return name_from(at + 7, " ");
  if (std::size_t at = sql.find("DELETE FROM"); at != std::string::npos) return name_from(at + 12, " ");
  return "unknown";
}

// The first match wins, so the order carries meaning: table names stand before the verbs, and
// "INSERT INTO telemetry" is logged as "Telemetry", not "INSERT". The match is case-sensitive and
// looks at the whole text, values included. The result only labels a log line.
std::string ExecuteCategory(const std::string& sql) {
  if (Contains(sql, "PRAGMA")) return "PRAGMA";
  if (Contains(sql, "che_")) return "CHE";
  if (Contains(sql, "telemetry")) return "Telemetry";
  if (Contains(sql, "alerts")) return "Alerts";
  if (Contains(sql, "machine_sessions")) return "Sessions";
  if (Contains(sql, "software_changes")) return "Software";
  if (Contains(sql, "system_events")) return "Events";
  if (Contains(sql, "INSERT")) return "INSERT";
  if (Contains(sql, "UPDATE")) return "UPDATE";
  return "unknown";
}

std::string PrepareCategory(const std::string& sql) {
  if (Contains(sql, "PRAGMA")) return Contains(sql, "wal_checkpoint") ? "Checkpoint" : "PRAGMA";
  if (Contains(sql, "che_")) return "CHE";
  if (Contains(sql, "telemetry")) return "Telemetry";
  if (Contains(sql, "alerts")) return "Alerts";
  if (Contains(sql, "machine_sessions")) return "Sessions";
  if (Contains(sql, "SELECT")) return "SELECT";
  return "unknown";
}

// A file that is not a database at all and one whose pages are damaged are
// the same case for start-up: neither can be used, both are moved aside.
bool IsDamageCode(int rc) {
  // The low byte of an extended result code is its primary code: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff is 11, SQLITE_CORRUPT. Without the mask such variants would not count as damage.
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

std::string GetDbTimestamp() {
  const auto now = brenmoor::platform::SystemRuntime()->SystemNow();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder after whole seconds, which strftime cannot print. It is padded to three digits
  // below, so 7 ms is written ".007" and not ".7".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // localtime_r fills a buffer of the caller's own; localtime would share one between threads that
  // log at the same time.
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof(text) - length, ".%03d", static_cast<int>(millis));
  return text;
}

// Does a rename that refuses to replace: link the file to a new name, then unlink the old one.
// With `path` "a.db" and 1700000000 seconds the names tried are "a.db.corrupted_1700000000", then
// the same with "_2", up to "_1000"; after that the error is file_exists. The connection on the
// file has to be closed first, since its journal is moved too.
std::string SetDamagedFileAside(const std::string& path, long long seconds, std::error_code& error) {
  const std::string stem = path + ".corrupted_" + std::to_string(seconds);
  for (int number = 1; number <= 1000; ++number) {
    const std::string name = number == 1 ? stem : stem + "_" + std::to_string(number);
    // A new link fails where the name is taken, where a rename would
    // replace the file that has it.
    if (::link(path.c_str(), name.c_str()) != 0) {
      // Only a taken name leads to the next number. Any other error would come back for every
      // name, so it ends the search.
      if (errno == EEXIST) continue;
      error = std::error_code(errno, std::generic_category());
      return "";
    }
    // Should the old name not go away, the new one is taken back, so that the file is left under
    // its original name alone and the caller's report of a failed move holds.
    if (::unlink(path.c_str()) != 0) {
      error = std::error_code(errno, std::generic_category());
      ::unlink(name.c_str());
      return "";
    }
    // A journal left beside the damaged file belongs to it; kept beside
    // the new file it would be replayed into that file.
    std::error_code ignored;
    // The journal takes the moved file's new name plus "-wal", which is where SQLite looks for it
    // when that copy is opened. The "-shm" file is only an index of the journal that SQLite
    // rebuilds, so it is dropped. Errors here do not undo the move, which has already happened.
    if (fs::exists(path + "-wal", ignored)) fs::rename(path + "-wal", name + "-wal", ignored);
    fs::remove(path + "-shm", ignored);
    error.clear();
    return name;
  }
  error = std::make_error_code(std::errc::file_exists);
  return "";
}

DatabaseFolderState ReadDatabaseFolderState(const std::string& path) {
  DatabaseFolderState state;
  // A folder that could not be made is judged by the nearest one there is.
  fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  while (folder.has_relative_path() && !fs::exists(folder, error)) folder = folder.parent_path();
  // Reached for a path with no folder part, or a relative one of which no folder exists. The
  // defaults are returned, which name no cause.
  if (folder.empty()) return state;
  struct statvfs volume {};
  // When the volume cannot be read, both of its flags stay false and only the two access checks
  // below say anything.
  if (::statvfs(folder.c_str(), &volume) == 0) {
    state.read_only_mount = (volume.f_flag & ST_RDONLY) != 0;
    // Root may fill the blocks kept back for it; SQLite needs room for its
    // journal beside the file's own pages.
    const unsigned long long blocks = ::geteuid() == 0 ? volume.f_bfree : volume.f_bavail;
    // The count is in units of f_frsize. With 4096-byte units the limit of 1 MiB is 256 of them,
    // so 255 free ones count as out of space.
    state.out_of_space = blocks * volume.f_frsize < 1024ull * 1024;
  }
  state.folder_writable = ::access(folder.c_str(), W_OK) == 0;
  // A file that does not exist yet is no obstacle; whether it can be made depends on the folder,
  // which the line above has judged.
  state.file_writable = !fs::exists(path, error) || ::access(path.c_str(), W_OK) == 0;
  return state;
}

// The error number is asked first because it belongs to the call that failed, while the folder's
// state is read afterwards and may only hint at the cause. Among the hints the read-only mount
// comes before the access results: on such a mount write access is refused as well, and "cannot be
// written" would hide the real reason.
std::string DatabaseFailureCause(int system_errno, const DatabaseFolderState& state) {
  if (system_errno == ENOSPC || system_errno == EDQUOT) return "no space left on the data folder's drive";
  if (system_errno == EROFS) return "the data folder's drive is mounted read-only";
  if (state.read_only_mount) return "the data folder's drive is mounted read-only";
  if (state.out_of_space) return "no space left on the data folder's drive";
  if (!state.folder_writable) return "the database folder cannot be written";
  if (!state.file_writable) return "the database file is read-only";
  return "";
}

// ---------------------------------------------------------------------------
// SQLiteStatement

SQLiteStatement::SQLiteStatement(SQLiteManager* manager, sqlite3_stmt* stmt) : manager(manager), stmt(stmt) {}

// Takes no lock and does not touch the manager. Finalizing after the connection was closed is
// allowed, since sqlite3_close_v2 keeps a closed connection's memory until its last statement is
// gone.
SQLiteStatement::~SQLiteStatement() {
  if (stmt != nullptr && !finalized) sqlite3_finalize(stmt);
}

// The binds share one pattern: false without a statement or manager, else bind under the
// connection lock. The manager is a bare pointer and must outlive the wrapper's use. Bind before
// the first Step or Execute: SQLite refuses a bind on a statement that has been stepped and not
// reset, and the wrapper has no reset.
bool SQLiteStatement::BindDouble(int index, double value) {
  if (stmt == nullptr || manager == nullptr) return false;
  std::lock_guard lock(manager->GetMutex());
  return sqlite3_bind_double(stmt, index, value) == SQLITE_OK;
}

bool SQLiteStatement::BindInt64(int index, long long value) {
  if (stmt == nullptr || manager == nullptr) return false;
  std::lock_guard lock(manager->GetMutex());
  return sqlite3_bind_int64(stmt, index, value) == SQLITE_OK;
}

bool SQLiteStatement::BindInt(int index, int value) {
  if (stmt == nullptr || manager == nullptr) return false;
  std::lock_guard lock(manager->GetMutex());
  return sqlite3_bind_int(stmt, index, value) == SQLITE_OK;
}

bool SQLiteStatement::BindText(int index, const std::string& value) {
  if (stmt == nullptr || manager == nullptr) return false;
  std::lock_guard lock(manager->GetMutex());
  // The real length: a NUL inside the text is part of it, where -1 would
  // end the text at the first NUL and store (or match) a shorter one.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away before the statement
  // runs. An empty string is bound as empty text, not as NULL, because data() is never a null
  // pointer.
  return sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SQLiteStatement::BindNull(int index) {
  if (stmt == nullptr || manager == nullptr) return false;
  std::lock_guard lock(manager->GetMutex());
  return sqlite3_bind_null(stmt, index) == SQLITE_OK;
}

// Steps take the connection lock so that a step of this thread cannot land
// inside another thread's open transaction on the shared connection.
bool SQLiteStatement::Step() {
  if (stmt == nullptr) return false;
  if (manager == nullptr) return sqlite3_step(stmt) == SQLITE_ROW;
  std::lock_guard lock(manager->GetMutex());
  // The end of the rows, a busy database and an error all come back as false, so a loop over Step
  // cannot tell them apart by the result alone. Unlike ExecuteSQL, nothing is retried here beyond
  // the connection's own busy timeout.
  return sqlite3_step(stmt) == SQLITE_ROW;
}

bool SQLiteStatement::Execute() {
  if (stmt == nullptr) return false;
  int rc;
  if (manager == nullptr) {
    rc = sqlite3_step(stmt);
  } else {
    std::lock_guard lock(manager->GetMutex());
    rc = sqlite3_step(stmt);
  }
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

int SQLiteStatement::ColumnCount() const { return stmt == nullptr ? 0 : sqlite3_column_count(stmt); }

// The column getters read the row that the last Step left and take no connection lock, so one
// wrapper should not be stepped by one thread while another reads it. SQLite converts a value of
// another type; NULL reads as 0, which only IsNull tells from a stored 0.
double SQLiteStatement::ColumnDouble(int index) const {
  return stmt == nullptr ? 0.0 : sqlite3_column_double(stmt, index);
}

long long SQLiteStatement::ColumnInt64(int index) const {
  return stmt == nullptr ? 0 : sqlite3_column_int64(stmt, index);
}

int SQLiteStatement::ColumnInt(int index) const { return stmt == nullptr ? 0 : sqlite3_column_int(stmt, index); }

std::string SQLiteStatement::ColumnText(int index) const {
  if (stmt == nullptr) return "";
  const unsigned char* text = sqlite3_column_text(stmt, index);
  if (text == nullptr) return "";
  // The text is asked for before its length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then counts the converted form, 2 bytes for the integer 42. Taking the
  // length keeps a NUL inside the text, as BindText stored it.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// Ask this before ColumnText on the same column, since the type SQLite reports after a conversion
// is undefined.
bool SQLiteStatement::IsNull(int index) const {
  return stmt == nullptr || sqlite3_column_type(stmt, index) == SQLITE_NULL;
}

// ---------------------------------------------------------------------------
// SQLiteManager

SQLiteManager::SQLiteManager(SQLiteManagerOptions options)
    : data_folder_(std::move(options.data_folder)),
      runtime_(options.runtime ? std::move(options.runtime) : brenmoor::platform::SystemRuntime()) {}

// Shutdown does nothing unless Initialize had succeeded, so Close follows for a handle that was
// opened without it. After a full Shutdown the handle is null and Close has nothing to do.
SQLiteManager::~SQLiteManager() {
  Shutdown();
  Close();
}

// The lock lets only one of several first callers create the manager. The caller gets a connection
// that is not open until Initialize runs, and must not delete it: the static pointer owns it and
// destroys it at process exit.
SQLiteManager* SQLiteManager::GetInstance() {
  static std::mutex creation;
  static std::unique_ptr<SQLiteManager> instance;
  std::lock_guard lock(creation);
  if (!instance) instance = std::make_unique<SQLiteManager>();
  return instance.get();
}

// Both are needed: Close drops the handle but leaves the flag set.
bool SQLiteManager::IsInitialized() const { return initialized.load() && db != nullptr; }

std::string SQLiteManager::GetDatabasePath() const {
  std::lock_guard lock(mutex);
  return dbPath;
}

std::string SQLiteManager::GetDefaultDatabasePath() const {
  const fs::path folder = data_folder_.empty() ? brenmoor::platform::DataFolder() : data_folder_;
  return (folder / "database" / "brenmoor.db").string();
}

// With the default folder, "test.db" lands beside "brenmoor.db", while "./test.db" holds a slash
// and stays relative to the working directory. A backslash counts as a separator too.
std::string SQLiteManager::ResolvePath(const std::string& path) const {
  if (path.empty()) return GetDefaultDatabasePath();
  if (path.find('/') != std::string::npos || path.find('\\') != std::string::npos) return path;
  return (fs::path(GetDefaultDatabasePath()).parent_path() / path).string();
}

bool SQLiteManager::CreateDatabaseFolder(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  if (folder.empty() || folder == ".") folder = fs::current_path(error) / "database";
  // The history names the machine's users and what they ran: the folder is
  // for root and its group, whatever the umask. A folder the service did not
  // make (a database named elsewhere) keeps its mode; its own folder gets
  // the mode back should an earlier start have made it looser.
  const bool own_folder = folder == fs::path(GetDefaultDatabasePath()).parent_path();
  if (!fs::exists(folder, error) || own_folder) {
    BRENMOOR_LOG(Database, Debug, "[DB] Creating database directory: " + folder.string());
    error = brenmoor::platform::CreateFolderWithMode(folder, kDatabaseFolderMode);
    if (error) {
      BRENMOOR_LOG(Database, Error,
                   Stamped("[DB] Failed to create directory: " + error.message() + " for path: " + folder.string()));
      // Kept here so that `failed` in Initialize finds a reason already set and does not replace
      // it with its general one.
      openFailure = error.message();
      // Only these two categories carry errno values, which is what DatabaseFailureCause compares
      // against.
      if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        failureErrno = error.value();
      }
      return false;
    }
    BRENMOOR_LOG(Database, Debug, "[DB] Database directory created successfully");
  }
  // The backup folder is a fixed companion of the database folder; nothing
  // here writes into it, so failing to make it is no reason to stop.
  brenmoor::platform::CreateFolderWithMode(folder / "backup", kDatabaseFolderMode);
  return true;
}

bool SQLiteManager::OpenDatabase(const std::string& path) {
  // SQLite gives its journal files the database file's mode, so setting that
  // file's mode before the open covers them too. Never through a link.
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kDatabaseFileMode);
  // A failed open is not reported here; SQLite tries the same path next and supplies the error
  // that is kept.
  if (file >= 0) {
    struct stat info {};
    // The mode given to open is cut by the umask and ignored for an existing file. With a umask of
    // 077 a new file comes out as 0600, and the fchmod brings it to 0640. Anything but a regular
    // file is left as it is.
    if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != kDatabaseFileMode) {
      ::fchmod(file, kDatabaseFileMode);
    }
    ::close(file);
  }
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc != SQLITE_OK) {
    BRENMOOR_LOG(Database, Error, std::string("Cannot open database: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
    openFailure = db ? sqlite3_errmsg(db) : "out of memory";
    // Has to run before the close: the system error number is read from the handle, which SQLite
    // usually provides even when the open fails and which must then still be closed.
    NoteFailureErrno(rc);
    sqlite3_close_v2(db);
    db = nullptr;
    return false;
  }
  // SQLite itself waits up to 10 seconds for a lock held by another connection before it reports
  // busy; the retries in ExecuteSQL and PrepareStatement come on top of that.
  sqlite3_busy_timeout(db, 10000);
  // The hook belongs to the handle, so every open has to set it, the reopen after a damaged file
  // included.
  sqlite3_commit_hook(db, &SQLiteManager::OnCommit, this);
  return true;
}

// Runs inside SQLite's commit. Returning 0 lets the commit go on, where any other value would turn
// it into a rollback, and no exception may leave through SQLite's C code. The listener's lock is
// held during the call, which is why SetCommitListener waits for a call in progress and why a
// listener must not call SetCommitListener itself.
int SQLiteManager::OnCommit(void* manager) {
  CommitListener& listener = *static_cast<SQLiteManager*>(manager)->commitListener;
  std::lock_guard lock(listener.lock);
  if (listener.call) {
    try {
      listener.call();
    } catch (...) {
      // A listener's failure is no reason to roll the transaction back.
    }
  }
  return 0;
}

void SQLiteManager::SetCommitListener(std::function<void()> listener) {
  std::lock_guard lock(commitListener->lock);
  commitListener->call = std::move(listener);
}

// Tells proven damage from a check that could not be prepared for another reason, such as a busy
// file. Initialize acts only on Damaged, so a file is not moved aside merely because it could not
// be examined.
SQLiteManager::Integrity SQLiteManager::CheckIntegrity(bool log_result) {
  sqlite3_stmt* check = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &check, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(check);
    // Opening does not read the file's content; preparing this is the first read, so a file that
    // is no database shows itself here.
    if (IsDamageCode(rc)) {
      BRENMOOR_LOG(Database, Error, std::string("[DB] Integrity check failed: ") + sqlite3_errmsg(db));
      return Integrity::Damaged;
    }
    return Integrity::Unchecked;
  }
  Integrity result = Integrity::Ok;
  rc = sqlite3_step(check);
  if (rc == SQLITE_ROW) {
    // A sound database gives the single row "ok"; otherwise the rows list problems, and the first
    // is enough to decide and to log.
    const unsigned char* text = sqlite3_column_text(check, 0);
    if (text != nullptr && std::string(reinterpret_cast<const char*>(text)) != "ok") {
      BRENMOOR_LOG(Database, Error,
                   std::string("[DB] Integrity check failed: ") + reinterpret_cast<const char*>(text));
      result = Integrity::Damaged;
    }
  } else if (IsDamageCode(rc) || IsDamageCode(sqlite3_errcode(db))) {
    BRENMOOR_LOG(Database, Error, std::string("[DB] Integrity check failed: ") + sqlite3_errmsg(db));
    result = Integrity::Damaged;
  }
  sqlite3_finalize(check);
  if (result == Integrity::Ok && log_result) BRENMOOR_LOG(Database, Debug, "[DB] Integrity check passed");
  return result;
}

// The handle must be closed before this call. The name is remembered in `setAside` for
// SetAsideFile and for the closing message of Initialize.
bool SQLiteManager::MoveDamagedFileAside(const std::string& path) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  std::error_code error;
  const std::string moved = SetDamagedFileAside(path, seconds, error);
  if (moved.empty()) {
    BRENMOOR_LOG(Database, Error,
                 Stamped("[DB] Failed to move corrupted database aside: " + error.message() + " for path: " + path));
    return false;
  }
  setAside = moved;
  // The user's history is in that file now: said where the default log
  // shows it, not only among the debug lines.
  BRENMOOR_LOG(Database, Warn, "[DB] Corrupted database moved to: " + moved);
  return true;
}

bool SQLiteManager::Initialize(const std::string& path) {
  std::lock_guard lock(mutex);
  // After a plain Close the flag is still set but the handle is gone, and the call goes on to open
  // the file again.
  if (initialized.load() && db != nullptr) return true;
  openFailure.clear();
  failureErrno = 0;
  setAside.clear();
  // Why the open failed, for the service's status: SQLite's own words while
  // a handle is there ("database or disk is full"), else what was kept.
  const auto failed = [this](const std::string& reason) {
    // The code and message are read before Close, which drops the handle they come from. If SQLite
    // holds no error, as when the failure lay elsewhere, `reason` is used.
    if (db != nullptr) {
      const int code = sqlite3_errcode(db);
      openFailure = code != SQLITE_OK ? sqlite3_errmsg(db) : reason;
      if (code != SQLITE_OK) NoteFailureErrno(code);
      Close();
    } else if (openFailure.empty()) {
      openFailure = reason;
    }
    return false;
  };

  const std::string resolved = ResolvePath(path);
  BRENMOOR_LOG(Database, Debug, "[DB] Using database path: " + resolved);

  if (!CreateDatabaseFolder(resolved)) {
    BRENMOOR_LOG(Database, Error, Stamped("Failed to create database folder"));
    return failed("cannot create the database folder");
  }
  if (!OpenDatabase(resolved)) return failed("cannot open the database file");

  BRENMOOR_LOG(Database, Debug, "[DB] Checking database integrity...");
  if (CheckIntegrity(true) == Integrity::Damaged) {
    BRENMOOR_LOG(Database, Error, "[DB] Database is corrupted. Attempting recovery...");
    // The repair first moves the journal into the file, then rewrites the file, then rebuilds the
    // indexes. The results are not looked at, because the second integrity check decides whether
    // it worked.
    ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
    ExecuteSQL("VACUUM;");
    ExecuteSQL("REINDEX;");
    if (CheckIntegrity(false) == Integrity::Damaged) {
      BRENMOOR_LOG(Database, Error, "[DB] Recovery failed. Database is still corrupted.");
      // The file and its journal are renamed next, and a handle still open would go on using them
      // under their new names.
      Close();
      if (!MoveDamagedFileAside(resolved)) return failed("cannot move the damaged database aside");
      BRENMOOR_LOG(Database, Debug, "[DB] Creating new database...");
      if (!OpenDatabase(resolved)) return failed("cannot open the database file");
    }
  }

  if (!ApplyPragmas()) return failed("cannot apply the connection settings");
  dbPath = resolved;
  initialized = true;
  BRENMOOR_LOG(Database, Debug, "SQLite database initialized at: " + dbPath);
  if (!setAside.empty()) {
    BRENMOOR_LOG(Database, Warn,
                 "[DB] A new, empty database was made at " + dbPath + "; the damaged one, with the history "
                 "before it, is kept as " + setAside);
  }
  return true;
}

std::string SQLiteManager::LastOpenFailure() const {
  std::lock_guard lock(mutex);
  return openFailure;
}

// A later success does not clear the text, and neither a failed checkpoint nor a missing
// connection sets it, so it describes the latest failure that was recorded.
std::string SQLiteManager::LastExecuteFailure() const {
  std::lock_guard lock(mutex);
  return executeFailure;
}

int SQLiteManager::LastFailureErrno() const {
  std::lock_guard lock(mutex);
  return failureErrno;
}

std::string SQLiteManager::SetAsideFile() const {
  std::lock_guard lock(mutex);
  return setAside;
}

void SQLiteManager::NoteFailureErrno(int code) {
  // SQLite keeps the number of its last failed system call across later
  // failures of other kinds: it is only this failure's for these two.
  const int primary = code & 0xff;
  if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    failureErrno = sqlite3_system_errno(db);
  } else {
    failureErrno = 0;
  }
}

// Runs the settings in order and stops at the first that fails, which makes Initialize fail as
// well. Several of them, foreign_keys among them, hold for the connection and not for the file, so
// each new handle needs them again.
bool SQLiteManager::ApplyPragmas() {
  std::vector<std::string> pragmas;
  pragmas.push_back("PRAGMA journal_mode = WAL;");
  pragmas.push_back("PRAGMA synchronous = NORMAL;");
  pragmas.push_back("PRAGMA busy_timeout = 10000;");
  // A negative cache_size is an amount in KiB, a positive one a number of pages; -64000 means
  // 64000 KiB whatever the page size.
  pragmas.push_back("PRAGMA cache_size = -" + std::to_string(cacheSizeKb) + ";");
  if (tempStoreInMemory) pragmas.push_back("PRAGMA temp_store = MEMORY;");
  // Megabytes to bytes: 256 << 20 is 268435456. The widening comes before the shift, as an int
  // would overflow from 2048 MB on.
  pragmas.push_back("PRAGMA mmap_size = " + std::to_string(static_cast<long long>(mmapSizeMb) << 20) + ";");
  pragmas.push_back("PRAGMA page_size = " + std::to_string(pageSize) + ";");
  if (incrementalAutoVacuum) pragmas.push_back("PRAGMA auto_vacuum = INCREMENTAL;");
  if (walTuning) {
    pragmas.push_back("PRAGMA wal_autocheckpoint = 1000;");
    pragmas.push_back("PRAGMA journal_size_limit = 4194304;");
  }
  pragmas.push_back("PRAGMA foreign_keys = ON;");
  for (const std::string& pragma : pragmas) {
    if (!ExecuteSQL(pragma)) {
      BRENMOOR_LOG(Database, Error, Stamped("Failed to execute pragma: " + pragma));
      return false;
    }
  }
  return true;
}

bool SQLiteManager::ExecuteSQL(const std::string& sql) {
  std::lock_guard lock(mutex);
  if (db == nullptr) return false;

  // A rough, case-sensitive test: "ON DELETE CASCADE" in a CREATE TABLE counts as a write too. It
  // feeds the counter and the log line and has no effect on how the text is run.
  const bool is_write =
      Contains(sql, "INSERT") || Contains(sql, "UPDATE") || Contains(sql, "REPLACE") || Contains(sql, "DELETE");
  // The message is built only when it will be logged. The other branch still counts, so the
  // numbers go on correctly if the log level changes.
  if (is_write && Logging::ShouldLog(Logging::LogLevel::Debug)) {
    const long long number = ++g_write_counter;
    BRENMOOR_LOG(Database, Debug,
                 "[SQL_WRITE #" + std::to_string(number) + "] Table: " + WrittenTable(sql) +
                     " | Size: " + std::to_string(sql.size()) + " bytes | SQL: " + sql.substr(0, 80) +
                     (sql.size() > 80 ? "..." : ""));
  } else if (is_write) {
    ++g_write_counter;
  }

  // A checkpoint gets one try, and its failure is neither logged nor recorded here; executeFailure
  // and failureErrno keep what they held.
  const bool checkpoint = Contains(sql, "wal_checkpoint");
  const int attempts = checkpoint ? 1 : 3;
  for (int attempt = 1;; ++attempt) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    if (checkpoint) {
      sqlite3_free(message);
      return false;
    }
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      sqlite3_free(message);
      // Pauses 100, 200 and 300 ms. The pause comes before the test, so the third failure also
      // waits before it is reported, 600 ms in all besides SQLite's own timeout.
      runtime_->Sleep(std::chrono::milliseconds(100 * attempt));
      if (attempt < attempts) continue;
      BRENMOOR_LOG(Database, Error,
                   Stamped("SQL error: Database busy after " + std::to_string(attempts) +
                           " retries | Caller: " + ExecuteCategory(sql) + " | SQL: " + sql.substr(0, 50) + "..."));
      executeFailure = sqlite3_errstr(rc);
      NoteFailureErrno(rc);
      return false;
    }
    BRENMOOR_LOG(Database, Error,
                 Stamped(std::string("SQL error: ") + (message ? message : "Unknown error") +
                         " | SQL: " + sql.substr(0, 100) + "..."));
    // SQLite allocated the message, so it is copied first and freed afterwards; it may be null,
    // and the code's standard text then stands in.
    executeFailure = message ? message : sqlite3_errstr(rc);
    NoteFailureErrno(rc);
    sqlite3_free(message);
    return false;
  }
}

// Takes no lock itself. CreateStatement calls it under the connection lock, and a direct caller
// should hold GetMutex() so that the handle cannot be closed meanwhile. Only the first statement
// in `sql` is compiled; text without one gives a null handle with no error logged.
sqlite3_stmt* SQLiteManager::PrepareStatement(const std::string& sql) {
  if (db == nullptr) return nullptr;
  int delay_ms = 0;
  while (true) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) return stmt;
    sqlite3_finalize(stmt);
    const int primary = rc & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
      BRENMOOR_LOG(Database, Error,
                   Stamped(std::string("Failed to prepare statement: ") + sqlite3_errmsg(db) + " | SQL: " + sql));
      return nullptr;
    }
    // Grows to 100, 200 and 300 ms, and the loop ends after the third pause: three attempts in
    // all. Errors other than busy or locked return at once.
    delay_ms += 100;
    runtime_->Sleep(std::chrono::milliseconds(delay_ms));
    if (delay_ms >= 300) break;
  }
  BRENMOOR_LOG(Database, Error,
               Stamped("Failed to prepare statement: Database busy after 3 retries | Caller: " + PrepareCategory(sql) +
                       " | SQL: " + sql.substr(0, 50) + "..."));
  return nullptr;
}

std::unique_ptr<SQLiteStatement> SQLiteManager::CreateStatement(const std::string& sql) {
  std::lock_guard lock(mutex);
  if (db == nullptr) return nullptr;
  return std::make_unique<SQLiteStatement>(this, PrepareStatement(sql));
}

void SQLiteManager::FinalizeStatement(sqlite3_stmt* stmt) {
  if (stmt != nullptr) sqlite3_finalize(stmt);
}

// Each of these three takes and releases the lock on its own. A caller that uses them directly has
// to hold GetMutex() from BEGIN to the end, as ExecuteTransaction does. This BEGIN is deferred:
// the file is locked at the first read or write, so a busy database may show only then.
bool SQLiteManager::BeginTransaction() { return ExecuteSQL("BEGIN TRANSACTION;"); }
bool SQLiteManager::CommitTransaction() { return ExecuteSQL("COMMIT;"); }
bool SQLiteManager::RollbackTransaction() { return ExecuteSQL("ROLLBACK;"); }

// `work` runs on the calling thread and can use the manager, since the lock is recursive. It must
// not start another transaction: SQLite does not nest them, and the inner BEGIN fails.
bool SQLiteManager::ExecuteTransaction(std::function<bool()> work) {
  std::unique_lock lock(mutex);
  if (!BeginTransaction()) return false;
  bool done = false;
  try {
    done = work();
  } catch (const std::exception& error) {
    BRENMOOR_LOG(Database, Error, std::string("Transaction failed: ") + error.what());
    RollbackTransaction();
    return false;
  } catch (...) {
    // An exception that is not a std::exception is passed on, but only after the rollback, so the
    // connection is not left inside a transaction.
    RollbackTransaction();
    throw;
  }
  // Destroys what the callable captured by value before the COMMIT and still under the lock. A
  // statement owned that way is finalized by then; SQLite refuses to commit while a write
  // statement is still running.
  work = nullptr;
  if (done && CommitTransaction()) return true;
  // A COMMIT that failed (a full disk) leaves the transaction open; every
  // later statement on the connection would land in it.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) RollbackTransaction();
  return false;
}

SQLiteManager::CheckpointResult SQLiteManager::PerformCheckpoint(const std::string& mode) {
  CheckpointResult result;
  // The writer checkpoints on its own thread while an emergency recovery
  // may close and reopen the connection: the handle is read and used only
  // under the connection lock, which the recovery holds for its reopen.
  std::lock_guard lock(mutex);
  if (db == nullptr) {
    BRENMOOR_LOG(Database, Error, "[CHECKPOINT] ERROR: Database not initialized");
    return result;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("PRAGMA wal_checkpoint(" + mode + ");").c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    BRENMOOR_LOG(Database, Error, std::string("[CHECKPOINT] ERROR: Failed to prepare checkpoint: ") + sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return result;
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    result.busy = sqlite3_column_int(stmt, 0);
    result.logFrames = sqlite3_column_int(stmt, 1);
    result.checkpointedFrames = sqlite3_column_int(stmt, 2);
    // Success means progress, not completeness. Of 120 frames, 120 or 50 copied both count, so
    // compare the two numbers for a full one; 0 copied of 120 does not count, even when not busy.
    // An empty log counts, as after TRUNCATE, which reports 0 and 0.
    result.success = result.busy == 0 && (result.checkpointedFrames > 0 || result.logFrames == 0);
    BRENMOOR_LOG(Database, Debug,
                 "[CHECKPOINT_DETAIL] Mode=" + mode + " Busy=" + std::to_string(result.busy) +
                     " LogFrames=" + std::to_string(result.logFrames) +
                     " Checkpointed=" + std::to_string(result.checkpointedFrames) +
                     " Success=" + (result.success ? "TRUE" : "FALSE (FAKE!)"));
  } else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
    // The step failed and gave no row, so the flag is set by hand; the frame counts stay 0 and
    // `success` stays false.
    result.busy = 1;
    BRENMOOR_LOG(Database, Warn,
                 std::string("[CHECKPOINT] Skipped: database ") + ((rc & 0xff) == SQLITE_BUSY ? "busy" : "locked") +
                     " (rc=" + std::to_string(rc) + ")");
  } else {
    BRENMOOR_LOG(Database, Error, "[CHECKPOINT] ERROR: Unexpected result from checkpoint: " + std::to_string(rc));
  }
  sqlite3_finalize(stmt);
  return result;
}

// Reports on the latest write of the connection, whichever thread made it. To get the count of
// one's own write, hold GetMutex() over both calls or make them inside ExecuteTransaction.
int SQLiteManager::GetChanges() {
  std::lock_guard lock(mutex);
  return db == nullptr ? 0 : sqlite3_changes(db);
}

// Shared by all threads in the same way as GetChanges. -1 means there is no connection, where
// SQLite's 0 means that no row was inserted yet.
long long SQLiteManager::GetLastInsertRowId() {
  std::lock_guard lock(mutex);
  return db == nullptr ? -1 : sqlite3_last_insert_rowid(db);
}

std::string SQLiteManager::GetLastError() {
  std::lock_guard lock(mutex);
  // The message is copied into the result while the lock is held, because the next call on the
  // connection may overwrite it.
  return db == nullptr ? "Database not initialized" : sqlite3_errmsg(db);
}

// Copies the journal into the file, checks it and closes. A failed checkpoint or check is only
// logged and does not stop the close. Clearing the flag and path lets a later Initialize open the
// same file or another one; a second Shutdown returns at once.
void SQLiteManager::Shutdown() {
  std::lock_guard lock(mutex);
  if (!initialized.load() || db == nullptr) return;
  BRENMOOR_LOG(Database, Debug, "[DB] Performing final checkpoint before shutdown...");
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr) != SQLITE_OK) {
    BRENMOOR_LOG(Database, Error, std::string("[DB] Warning: Checkpoint failed: ") + sqlite3_errmsg(db));
  } else {
    BRENMOOR_LOG(Database, Debug, "[DB] Checkpoint completed successfully");
  }
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(check, 0);
    if (text != nullptr && std::string(reinterpret_cast<const char*>(text)) != "ok") {
      BRENMOOR_LOG(Database, Error,
                   std::string("[DB] WARNING: Database integrity check failed: ") + reinterpret_cast<const char*>(text));
    }
  }
  // Finalized before the close, since a statement left over would keep the connection alive behind
  // sqlite3_close_v2.
  sqlite3_finalize(check);
  sqlite3_close_v2(db);
  db = nullptr;
  initialized = false;
  dbPath.clear();
  BRENMOOR_LOG(Database, Debug, "[DB] Database shutdown complete");
}

// Takes no lock, so it is called with the connection lock held, as Initialize does, or when no
// other thread uses the manager, as in the destructor. Setting the handle to null makes a repeated
// call harmless and lets the other methods notice that it is gone.
void SQLiteManager::Close() {
  if (db != nullptr) {
    sqlite3_close_v2(db);
    db = nullptr;
  }
}

}  // namespace Brenmoor::Database
