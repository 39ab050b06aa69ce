#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "Platform/runtime/runtime.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Brenmoor::Database {

// The local time as "%Y-%m-%d %H:%M:%S.mmm", the stamp database messages carry
// in brackets at their head.
std::string GetDbTimestamp();

class SQLiteManager;

// Moves the damaged database file at `path` (and the journal beside it)
// aside to `path` + ".corrupted_" + `seconds`, or, when a file of that name
// is there already, to that name + "_2", "_3" and so on: an earlier copy,
// the history of an earlier damage, is never replaced. The new name, or
// empty with `error` set when the file could not be moved.
std::string SetDamagedFileAside(const std::string& path, long long seconds, std::error_code& error);

// What the state of the database's folder says about why the file at
// `path` cannot be used, when SQLite's own word for it is a generic one.
struct DatabaseFolderState {
  bool read_only_mount = false;
  bool out_of_space = false;
  bool folder_writable = true;
  bool file_writable = true;  // also true when there is no file yet
};
DatabaseFolderState ReadDatabaseFolderState(const std::string& path);

// The cause behind a failure of the database: from the system's error
// number of the failed call (0: none) and else the folder's state; empty
// when neither tells one.
std::string DatabaseFailureCause(int system_errno, const DatabaseFolderState& state);

// One prepared statement, finalized with its wrapper. Bind indexes start at
// 1, column indexes at 0. A wrapper whose preparation failed answers false to
// every bind and step, 0 or "" to every getter and true to IsNull.
class SQLiteStatement {
 public:
  SQLiteStatement(SQLiteManager* manager, sqlite3_stmt* stmt);
  ~SQLiteStatement();

  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  bool IsValid() const { return stmt != nullptr; }

  bool BindDouble(int index, double value);
  bool BindInt64(int index, long long value);
  bool BindInt(int index, int value);
  bool BindText(int index, const std::string& value);
  bool BindNull(int index);

  // True only when a row came.
  bool Step();
  // True when a row came or the statement finished.
  bool Execute();

  int ColumnCount() const;
  double ColumnDouble(int index) const;
  long long ColumnInt64(int index) const;
  int ColumnInt(int index) const;
  std::string ColumnText(int index) const;
  bool IsNull(int index) const;

 private:
  SQLiteManager* manager = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bool finalized = false;
};

struct SQLiteManagerOptions {
  // Folder below which "database/brenmoor.db" lives; empty selects the
  // platform's data folder.
  std::filesystem::path data_folder;
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
};

// The service's one SQLite connection: where the file lives, opening it,
// checking and recovering it, its settings, and every statement run on it.
class SQLiteManager {
 public:
  struct CheckpointResult {
    bool success = false;
    int busy = 0;
    int logFrames = 0;
    int checkpointedFrames = 0;
  };

  explicit SQLiteManager(SQLiteManagerOptions options = {});
  ~SQLiteManager();

  SQLiteManager(const SQLiteManager&) = delete;
  SQLiteManager& operator=(const SQLiteManager&) = delete;

  // The process-wide connection, created on first use with default options.
  static SQLiteManager* GetInstance();

  // Resolves `path` (empty: the default file; a bare name: that name in the
  // default folder; anything with a slash: as given), creates the folder,
  // opens the file, checks it (moving a damaged or foreign file aside to
  // a name of its own beside it, see SetDamagedFileAside, and starting a
  // new one) and applies the connection settings. True at once when
  // already open.
  bool Initialize(const std::string& path);
  void Shutdown();

  std::string GetDefaultDatabasePath() const;
  bool CreateDatabaseFolder(const std::string& path);
  bool OpenDatabase(const std::string& path);
  bool ApplyPragmas();

  // Runs SQL text, retrying a busy database up to three times.
  bool ExecuteSQL(const std::string& sql);

  // The caller owns the handle and finalizes it with FinalizeStatement.
  sqlite3_stmt* PrepareStatement(const std::string& sql);
  // Null without a connection; else a wrapper (invalid when preparing failed).
  std::unique_ptr<SQLiteStatement> CreateStatement(const std::string& sql);
  void FinalizeStatement(sqlite3_stmt* stmt);

  bool BeginTransaction();
  bool CommitTransaction();
  bool RollbackTransaction();
  // BEGIN, `work`, then COMMIT when it answers true and ROLLBACK when it
  // answers false or throws a standard exception. The connection lock is
  // held from BEGIN to the end, so no other thread's statement can land in
  // (and roll back with) this transaction.
  bool ExecuteTransaction(std::function<bool()> work);

  // `mode`: "PASSIVE", "FULL", "RESTART" or "TRUNCATE".
  CheckpointResult PerformCheckpoint(const std::string& mode);

  int GetChanges();
  long long GetLastInsertRowId();
  std::string GetLastError();

  // Closes the handle; `initialized` and the path stay as they are.
  void Close();

  // Why the last Initialize failed ("database or disk is full"); empty
  // after one that succeeded.
  std::string LastOpenFailure() const;
  // Why the last SQL text run by ExecuteSQL failed (kept after a rollback
  // has cleared SQLite's own message); empty when none has.
  std::string LastExecuteFailure() const;
  // The system's error number behind the last failure of Initialize or
  // ExecuteSQL (0 when SQLite gave none); SQLite's own words for a full
  // disk or a read-only file are often only "disk I/O error".
  int LastFailureErrno() const;
  // Where the last Initialize moved a damaged file before it made a new
  // one; empty when it moved none.
  std::string SetAsideFile() const;

  // True from a successful Initialize until Shutdown, while a handle is open.
  bool IsInitialized() const;
  // The resolved database path while open; empty otherwise.
  std::string GetDatabasePath() const;
  sqlite3* GetHandle() const { return db; }
  // The connection lock (recursive). Lock order: facade, writer queue, this.
  std::recursive_mutex& GetMutex() const { return mutex; }
  brenmoor::platform::Runtime& GetRuntime() const { return *runtime_; }

  // Called on the committing thread whenever a transaction that wrote commits
  // on this connection, just before its pages go to the WAL, with the
  // connection lock held: it must not use the connection nor wait for a lock
  // that is held while the connection is used. One listener at a time; an
  // empty function removes it, and returns once a call in progress is over.
  void SetCommitListener(std::function<void()> listener);

 private:
  enum class Integrity { Ok, Damaged, Unchecked };

  std::string ResolvePath(const std::string& path) const;
  Integrity CheckIntegrity(bool log_result);
  bool MoveDamagedFileAside(const std::string& path);
  // Under mutex: keeps the system's error number behind a failure `code`.
  void NoteFailureErrno(int code);
  static int OnCommit(void* manager);

  sqlite3* db = nullptr;
  mutable std::recursive_mutex mutex;
  std::atomic<bool> initialized{false};
  std::string dbPath;
  std::string openFailure;     // under mutex
  std::string executeFailure;  // under mutex
  int failureErrno = 0;        // under mutex
  std::string setAside;        // under mutex
  const int cacheSizeKb = 64000;
  const bool walTuning = true;
  const bool tempStoreInMemory = true;
  const int mmapSizeMb = 256;
  const int pageSize = 4096;
  const bool incrementalAutoVacuum = true;

  std::filesystem::path data_folder_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  // Its lock is taken under the connection lock. Kept on the heap, as the
  // writer's wake is: a thread checker that knows locks by their address
  // would otherwise take it for the lock of an object that lived at the same
  // place on a stack before, and report an order that never was.
  struct CommitListener {
    std::mutex lock;
    std::function<void()> call;  // under lock
  };
  const std::unique_ptr<CommitListener> commitListener = std::make_unique<CommitListener>();
};

}  // namespace Brenmoor::Database
