/*
 * Runs database work for the rest of the program over one SQLite connection, either at once on the
 * caller's thread or queued for a writer thread. Direct calls go through SafeExecute, which
 * refuses work unless the database is open, runs one operation at a time under operationMutex and
 * counts failures in a row to decide when to attempt recovery. Queued calls go to the write queue
 * instead, and their result says only whether the job was accepted. Initialize must succeed before
 * direct work is taken; it checks an existing file, may set a damaged one aside, and starts the
 * writer. Closing reverses this: new callers are refused, the writer is drained, and the
 * connection closes last.
 */
#include "Core/database/db_operations_handler.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/files/trusted_files.h"

namespace Brenmoor::Database {
namespace {

namespace fs = std::filesystem;

// Numbers write requests across the whole process, so the debug lines of concurrent callers can be
// told apart; the first request is #1.
std::atomic<int> g_request_counter{0};

std::string Stamped(const std::string& text) { return "[" + GetDbTimestamp() + "] " + text; }

// A macro because `level` is a bare token such as Debug, handed on to BRENMOOR_LOG.
#define HANDLER_LOG(level, text) BRENMOOR_LOG(Database, level, Stamped(text))

// The last field is the affected count, always 0 here. Several callers pass code 0 with a failure,
// so test `success`, not the code.
DbResult Failure(std::string error, int code) { return DbResult{false, std::move(error), code, 0}; }

// These two answers are shared by the direct and the queued calls, so callers can tell a stop
// (-100) from a database that is not open (-101).
DbResult ShuttingDown() { return Failure("Emergency shutdown in progress", -100); }
DbResult NotInitialized() { return Failure("Database not initialized", -101); }

// Maps each value to the parameter at its position and stops at the first one refused. For
// {monostate, 7, "cpu"} it binds NULL to parameter 1, 7 to parameter 2 and the text to parameter
// 3.
bool BindAll(SQLiteStatement& statement, const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers its parameters from 1, the vector from 0.
    const int index = static_cast<int>(i) + 1;
    bool bound = false;
    if (std::holds_alternative<std::monostate>(values[i])) {
      bound = statement.BindNull(index);
    } else if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      bound = statement.BindInt64(index, *number);
    } else if (const auto* real = std::get_if<double>(&values[i])) {
      bound = statement.BindDouble(index, *real);
    } else {
      bound = statement.BindText(index, std::get<std::string>(values[i]));
    }
    if (!bound) return false;
  }
  return true;
}

}  // namespace

// A null manager or queue is kept as null and resolved on each use by Manager() and Queue(); a
// missing runtime is replaced by the system one here.
DbOperationsHandler::DbOperationsHandler(DbOperationsHandlerOptions options)
    : manager_(options.manager), queue_(options.queue),
      runtime_(options.runtime ? std::move(options.runtime) : brenmoor::platform::SystemRuntime()) {
  HANDLER_LOG(Debug, "[DB_HANDLER] Database operations handler created");
}

DbOperationsHandler::~DbOperationsHandler() {
  // Nothing to drain or close if the database was never opened or has already been closed.
  if (initialized.load()) {
    HANDLER_LOG(Info, "[DB_HANDLER] Shutting down database handler...");
    Shutdown();
  }
}

DbOperationsHandler& DbOperationsHandler::GetInstance() {
  // The writer and the connection outlive the facade, whose destructor
  // still drains and closes them.
  SQLiteManager::GetInstance();
  DbWriteQueue::GetInstance();
  static DbOperationsHandler instance;
  return instance;
}

SQLiteManager& DbOperationsHandler::Manager() const {
  return manager_ != nullptr ? *manager_ : *SQLiteManager::GetInstance();
}

DbWriteQueue& DbOperationsHandler::Queue() const {
  return queue_ != nullptr ? *queue_ : DbWriteQueue::GetInstance();
}

// The stop flag is tested first because `initialized` stays true while Close drains the writer.
// After Shutdown the flag remains set and the answer is -100; after CloseUntilNextTry it is
// cleared and the answer is -101.
DbResult DbOperationsHandler::Guard() const {
  if (shuttingDown.load()) return ShuttingDown();
  if (!initialized.load()) return NotInitialized();
  return DbResult{true, "", 0, 0};
}

// Takes lifecycleMutex before operationMutex, the same order as Close, so the two cannot deadlock.
// A call while already open succeeds and changes nothing.
DbResult DbOperationsHandler::Initialize(const std::string& path) {
  std::lock_guard lifecycle(lifecycleMutex);
  std::lock_guard lock(operationMutex);
  if (initialized.load()) return DbResult{true, "Already initialized", 0, 0};
  try {
    HANDLER_LOG(Debug, "[DB_HANDLER] Initializing database...");
    consecutiveFailures = 0;
    // Shutdown leaves this flag set; without the reset SafeExecute would refuse everything after a
    // reopen.
    shuttingDown = false;
    databasePath = path;
    // Forgets the move of an earlier open, so the name kept afterwards belongs to this one.
    setAsideFile.clear();
    SQLiteManager& manager = Manager();

    // "data/x.db" gives the folder "data"; a bare "x.db" or an empty path gives none, and then no
    // folder is created.
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty() && folder != "." && !fs::exists(folder)) {
      try {
        // Mode 0750 is octal: full access for the owner, read and enter for the group, nothing for
        // others.
        if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(folder, 0750)) {
          throw std::system_error(error, folder.string());
        }
        HANDLER_LOG(Debug, "[DB_HANDLER] Created database directory: " + folder.string());
      } catch (const std::exception& e) {
        // Only logged: whether the database can be used is decided by the open further down.
        HANDLER_LOG(Error, std::string("[DB_HANDLER] Failed to create directory: ") + e.what());
      }
    }

    std::error_code exists_error;
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing. An empty path skips the whole integrity check.
    if (!path.empty() && fs::exists(path, exists_error)) {
      HANDLER_LOG(Debug, "[DB_HANDLER] Existing database found, checking integrity...");
      // A file that does not open is treated the same as one that fails the check.
      bool damaged = !manager.Initialize(path);
      if (!damaged) {
        // quick_check answers a single row "ok" for a sound file, otherwise rows describing
        // problems, of which the first is logged. It skips comparing index content with the
        // tables, which keeps it cheaper than integrity_check at every open.
        auto check = manager.CreateStatement("PRAGMA quick_check;");
        if (check && check->Step()) {
          const std::string answer = check->ColumnText(0);
          if (answer != "ok") {
            BRENMOOR_LOG(Database, Warn, Stamped("[DB_HANDLER] Integrity check failed: " + answer));
            // The statement is released before the connection it belongs to is shut down, as
            // SQLite does not fully close a connection with statements still open.
            check.reset();
            manager.Shutdown();
            damaged = true;
          }
        }
      }
      if (damaged) {
        HANDLER_LOG(Warn, "[DB_HANDLER] Database needs recovery");
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
        std::error_code error;
        const std::string backup = SetDamagedFileAside(path, seconds, error);
        // An empty name means the file was not moved, so setAsideFile stays empty and nobody is
        // told of a backup.
        if (backup.empty()) {
          HANDLER_LOG(Error, "[DB_HANDLER] Failed to backup corrupted database");
          fs::remove(path + "-wal", error);
          fs::remove(path + "-shm", error);
        } else {
          setAsideFile = backup;
          HANDLER_LOG(Warn, "[DB_HANDLER] Corrupted database backed up to: " + backup);
        }
      }
    }

    // For an empty or new path this is the first open; after a failed check it opens the path
    // again. On failure `initialized` stays false, so a later call goes through all the steps
    // again.
    if (!manager.Initialize(path)) return Failure("Failed to initialize SQLite manager", -1);
    // A move made above takes precedence; the manager is asked only when this method moved
    // nothing, as with an empty path.
    if (setAsideFile.empty()) setAsideFile = manager.SetAsideFile();
    // Set before the writer starts, since a queued job that calls SafeExecute would otherwise be
    // refused with -101.
    initialized = true;
    Queue().Start();
    HANDLER_LOG(Debug, "[DB_HANDLER] Database initialized successfully");
    return DbResult{true, "", 0, 0};
  } catch (const std::exception& e) {
    DbResult result = Failure(std::string("Exception during initialization: ") + e.what(), -2);
    HANDLER_LOG(Error, "[DB_HANDLER] " + result.error);
    return result;
  } catch (...) {
    DbResult result = Failure("Unknown exception during initialization", -3);
    HANDLER_LOG(Error, "[DB_HANDLER] " + result.error);
    return result;
  }
}

std::string DbOperationsHandler::SetAsideFile() const {
  // Initialize writes the name under this lock, so a reader waits for an open or close in
  // progress.
  std::lock_guard lifecycle(lifecycleMutex);
  return setAsideFile;
}

DbResult DbOperationsHandler::Shutdown() { return Close(true); }

DbResult DbOperationsHandler::CloseUntilNextTry() { return Close(false); }

// With `stopping` true the handler keeps refusing as stopping; with false it can be opened again
// and answers as not open. Closing a database that is not open succeeds without touching the
// flags.
DbResult DbOperationsHandler::Close(bool stopping) {
  std::lock_guard lifecycle(lifecycleMutex);
  if (!initialized.load()) return DbResult{true, "Not initialized", 0, 0};
  try {
    HANDLER_LOG(Debug, "[DB_HANDLER] Shutting down database...");
    shuttingDown = true;
    // The operation lock stays free while the writer drains: a queued job
    // may be waiting for it, and the flag above already refuses new callers.
    // Stopping runs every write the writer accepted, within its drain limit.
    Queue().Stop();
    // Waits for a direct operation still running, so the connection is not closed under it.
    std::lock_guard lock(operationMutex);
    // Copies the write-ahead log into the database file and cuts the log to zero length. It needs
    // the open connection, so it comes before the manager's shutdown, and its result does not hold
    // up the close.
    Manager().ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
    Manager().Shutdown();
    initialized = false;
    // Closed to be opened again, it answers as one not opened yet: callers
    // are told the database is not open, not that the service is stopping.
    if (!stopping) shuttingDown = false;
    HANDLER_LOG(Debug, "[DB_HANDLER] Database shutdown complete");
    return DbResult{true, "", 0, 0};
  } catch (const std::exception& e) {
    DbResult result = Failure(std::string("Exception during shutdown: ") + e.what(), -1);
    HANDLER_LOG(Error, "[DB_HANDLER] " + result.error);
    return result;
  } catch (...) {
    DbResult result = Failure("Unknown exception during shutdown", -2);
    HANDLER_LOG(Error, "[DB_HANDLER] " + result.error);
    return result;
  }
}

// Runs `operation` on the caller's thread and turns a std::exception into a failure with code -1.
// The operation's own result, including its affected count, is passed back unchanged.
DbResult DbOperationsHandler::SafeExecute(std::function<DbResult()> operation, const std::string& operationName) {
  if (shuttingDown.load()) return ShuttingDown();
  if (!initialized.load()) return NotInitialized();
  // Five failures in a row make the sixth call attempt recovery before its own operation. The
  // counter is then zeroed whatever the recovery answered, so it takes five more failures to
  // trigger another. EmergencyRecovery locks operationMutex itself, which is why it is called
  // before the lock below.
  if (consecutiveFailures.load() >= 5) {
    HANDLER_LOG(Error, "[DB_HANDLER] Too many consecutive errors, attempting recovery...");
    EmergencyRecovery();
    consecutiveFailures = 0;
  }
  DbResult result;
  {
    std::lock_guard lock(operationMutex);
    try {
      if (!operation) throw std::bad_function_call();
      result = operation();
    } catch (const std::exception& e) {
      result = Failure(e.what(), -1);
    }
    // Destroys what the operation captured while the lock is still held, not later when the
    // parameter goes out of scope.
    operation = nullptr;
  }
  // One success clears the count, so only an unbroken run of failures leads to recovery. A mistake
  // in the SQL counts just like a failing file.
  if (result.success) {
    consecutiveFailures = 0;
  } else {
    ++consecutiveFailures;
    HANDLER_LOG(Error, "[DB_HANDLER] " + operationName + " failed: " + result.error);
  }
  return result;
}

// Repairs the indexes when the file is sound, else closes and reopens the
// connection. The writer thread is left running: the recovery may run on it,
// and its jobs wait on the connection lock while the file is reopened.
DbResult DbOperationsHandler::EmergencyRecovery() {
  std::lock_guard lock(operationMutex);
  HANDLER_LOG(Info, "[DB_HANDLER] Starting emergency recovery...");
  try {
    SQLiteManager& manager = Manager();
    if (initialized.load()) {
      HANDLER_LOG(Info, "[DB_HANDLER] Attempting index repair...");
      // REINDEX rebuilds the indexes from the table content, so damage limited to them is gone
      // before the check below decides whether a reopen is needed.
      manager.ExecuteSQL("REINDEX;");
      // Unlike quick_check, integrity_check also compares index entries with their tables. The
      // statement lives only in this block, so it is released before the connection is reopened.
      auto check = manager.CreateStatement("PRAGMA integrity_check;");
      if (check && check->Step() && check->ColumnText(0) == "ok") {
        HANDLER_LOG(Info, "[DB_HANDLER] Index repair successful");
        consecutiveFailures = 0;
        return DbResult{true, "", 0, 0};
      }
    }
    // A close may have begun during the repair; the connection is then not reopened behind it.
    if (shuttingDown.load()) return ShuttingDown();
    HANDLER_LOG(Info, "[DB_HANDLER] Performing full database recovery...");
    {
      std::lock_guard connection(manager.GetMutex());
      manager.Shutdown();
      if (!manager.Initialize(databasePath)) {
        // From here direct calls are refused with -101 until Initialize succeeds.
        initialized = false;
        HANDLER_LOG(Error, "[DB_HANDLER] Emergency recovery failed");
        return Failure("Failed to initialize SQLite manager", -1);
      }
    }
    initialized = true;
    if (!Queue().IsRunning()) Queue().Start();
    HANDLER_LOG(Info, "[DB_HANDLER] Emergency recovery successful");
    manager.ExecuteSQL("REINDEX;");
    return DbResult{true, "", 0, 0};
  } catch (...) {
    return Failure("Emergency recovery crashed", -999);
  }
}

// The answer is only the queue's acceptance; `callerName` serves the debug line alone.
bool DbOperationsHandler::QueueWriteOperation(std::function<void()> operation, const std::string& callerName) {
  const int number = ++g_request_counter;
  HANDLER_LOG(Debug, "[DB_QUEUE_REQUEST #" + std::to_string(number) + "] Write requested by: " + callerName);
  return Queue().EnqueueWrite(std::move(operation));
}

// Success means queued, not executed. An SQL error on the writer thread is only logged and does
// not count toward the recovery in SafeExecute.
DbResult DbOperationsHandler::ExecuteQueuedSQL(const std::string& sql) {
  SQLiteManager* manager = &Manager();
  // The job outlives this call, so the SQL is copied into it; the manager is held by raw pointer
  // and must live until the writer has drained.
  const bool accepted = Queue().EnqueueWrite([manager, sql] {
    if (!manager->ExecuteSQL(sql)) BRENMOOR_LOG(Database, Error, "[DB_HANDLER] Failed to execute SQL: " + sql);
  });
  if (accepted) return DbResult{true, "", 0, 0};
  return shuttingDown.load() ? ShuttingDown() : NotInitialized();
}

// Like ExecuteQueuedSQL, but with bound values, which are moved into the job because it runs after
// this call returns.
DbResult DbOperationsHandler::ExecuteQueuedStatement(const std::string& sql, std::vector<SqlValue> values) {
  SQLiteManager* manager = &Manager();
  const bool accepted = Queue().EnqueueWrite([manager, sql, values = std::move(values)] {
    auto statement = manager->CreateStatement(sql);
    if (!statement || !statement->IsValid() || !BindAll(*statement, values) || !statement->Execute()) {
      // Logs the SQL with its placeholders, not the bound values.
      BRENMOOR_LOG(Database, Error, "[DB_HANDLER] Failed to execute SQL: " + sql + " (" + manager->GetLastError() + ")");
    }
  });
  if (accepted) return DbResult{true, "", 0, 0};
  return shuttingDown.load() ? ShuttingDown() : NotInitialized();
}

// Takes the affected count as a difference of SQLite's running total, because `sql` may hold
// several statements and a plain change count would cover only the last. A total of 120 before and
// 123 after gives 3; changes made by triggers are included.
DbResult DbOperationsHandler::ExecuteSQL(const std::string& sql) {
  return SafeExecute(
      [this, &sql] {
        SQLiteManager& manager = Manager();
        // Held across both readings, so that writes from other threads using this lock stay out of
        // the difference.
        std::lock_guard connection(manager.GetMutex());
        sqlite3* db = manager.GetHandle();
        const long long before = db ? sqlite3_total_changes64(db) : 0;
        if (!manager.ExecuteSQL(sql)) return Failure("SQL execution failed", 0);
        db = manager.GetHandle();
        const long long after = db ? sqlite3_total_changes64(db) : before;
        return DbResult{true, "", 0, static_cast<int>(after - before)};
      },
      "ExecuteSQL");
}

DbResult DbOperationsHandler::ExecuteStatement(const std::string& sql, const std::vector<SqlValue>& values) {
  return SafeExecute(
      [this, &sql, &values] {
        SQLiteManager& manager = Manager();
        // Held to the change count, so that no other statement's count is read.
        std::lock_guard connection(manager.GetMutex());
        auto statement = manager.CreateStatement(sql);
        if (!statement) return Failure("Failed to create statement", 0);
        if (!statement->IsValid()) return Failure("Failed to prepare statement: " + manager.GetLastError(), 0);
        if (!BindAll(*statement, values)) return Failure("Failed to bind statement values", 0);
        if (!statement->Execute()) return Failure("Statement failed: " + manager.GetLastError(), 0);
        return DbResult{true, "", 0, manager.GetChanges()};
      },
      "ExecuteStatement");
}

// Runs the statements in order and stops at the first that fails. The affected count is the number
// of statements, not of rows: three updates that match nothing still give 3.
DbResult DbOperationsHandler::ExecuteStatementsInTransaction(const std::vector<BoundStatement>& statements) {
  return SafeExecute(
      [this, &statements] {
        SQLiteManager& manager = Manager();
        std::string failed;
        const bool committed = manager.ExecuteTransaction([&] {
          for (const auto& [sql, values] : statements) {
            auto statement = manager.CreateStatement(sql);
            if (!statement || !statement->IsValid() || !BindAll(*statement, values) || !statement->Execute()) {
              // Noted at once, before ending the transaction can replace the manager's last error.
              failed = "Statement failed: " + manager.GetLastError();
              return false;
            }
          }
          return true;
        });
        // An empty `failed` means no statement was at fault, so the manager's own error is
        // reported instead.
        if (!committed) return Failure(failed.empty() ? "Commit failed: " + manager.GetLastError() : failed, 0);
        return DbResult{true, "", 0, static_cast<int>(statements.size())};
      },
      "ExecuteStatementsInTransaction");
}

DbResult DbOperationsHandler::QueryRows(const std::string& sql, std::vector<std::vector<std::string>>& rows) {
  return QueryRows(sql, {}, rows);
}

// Returns each column as text, with NULL as an empty string, so callers cannot tell the two apart.
// The affected count is the number of rows read.
DbResult DbOperationsHandler::QueryRows(const std::string& sql, const std::vector<SqlValue>& values,
                                        std::vector<std::vector<std::string>>& rows) {
  return SafeExecute(
      [this, &sql, &values, &rows] {
        auto statement = Manager().CreateStatement(sql);
        if (!statement) return Failure("Failed to create query", 0);
        // A query that did not prepare has read nothing; "no rows" would be a lie.
        if (!statement->IsValid()) return Failure("Failed to prepare query: " + Manager().GetLastError(), 0);
        if (!BindAll(*statement, values)) return Failure("Failed to bind query values", 0);
        // Cleared only once the query is prepared and bound; a failure before this leaves the
        // caller's rows as they were.
        rows.clear();
        while (statement->Step()) {
          std::vector<std::string> row;
          const int columns = statement->ColumnCount();
          row.reserve(static_cast<std::size_t>(columns));
          for (int i = 0; i < columns; ++i) row.push_back(statement->IsNull(i) ? "" : statement->ColumnText(i));
          rows.push_back(std::move(row));
        }
        return DbResult{true, "", 0, static_cast<int>(rows.size())};
      },
      "QueryRows");
}

// `value` is written only on success. A query without a row is a failure, and so counts toward the
// recovery in SafeExecute.
DbResult DbOperationsHandler::QuerySingleInt(const std::string& sql, int& value) {
  return SafeExecute(
      [this, &sql, &value] {
        auto statement = Manager().CreateStatement(sql);
        if (!statement) return Failure("Failed to create query", 0);
        if (!statement->IsValid()) return Failure("Failed to prepare query: " + Manager().GetLastError(), 0);
        if (!statement->Step()) return Failure("No rows returned", 0);
        value = statement->ColumnInt(0);
        return DbResult{true, "", 0, 0};
      },
      "QuerySingleInt");
}

// Changes no data, but going through SafeExecute it still reports a closed or stopping database.
DbResult DbOperationsHandler::RecalculateBaselines() {
  return SafeExecute([] { return DbResult{true, "CHE handles baselines automatically", 0, 0}; },
                     "RecalculateBaselines");
}

// Deletes no rows and ignores its argument; it only empties the write-ahead log into the database
// file.
DbResult DbOperationsHandler::CleanOldData(int) {
  return SafeExecute(
      [this] {
        Manager().ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
        return DbResult{true, "", 0, 0};
      },
      "CleanOldData");
}

DbResult DbOperationsHandler::AggregateMinuteData() {
  return SafeExecute([] { return DbResult{true, "", 0, 0}; }, "AggregateMinuteData");
}

namespace {

// The day's weighted mean appears twice under the root, once per factor of
// the square, as its own correlated sub-select (th2, th3).
constexpr const char* kDailyRollup = R"(
INSERT OR REPLACE INTO telemetry_daily (
  date_timestamp, component_type, component_id, metric_name,
  min_value, max_value, avg_value, p50_value, p95_value, std_dev, sample_count)
SELECT
  ? as date_timestamp,
  component_type, component_id, metric_name,
  MIN(min_value) as min_value,
  MAX(max_value) as max_value,
  SUM(avg_value * sample_count) / SUM(sample_count) as avg_value,
  AVG(p50_value) as p50_value,
  MAX(p95_value) as p95_value,
  SQRT(AVG(std_dev * std_dev +
    (avg_value - (SELECT SUM(th2.avg_value * th2.sample_count) / SUM(th2.sample_count)
                  FROM telemetry_hourly th2
                  WHERE th2.hour_timestamp >= ? AND th2.hour_timestamp < ?
                    AND th2.component_type = telemetry_hourly.component_type
                    AND th2.component_id = telemetry_hourly.component_id
                    AND th2.metric_name = telemetry_hourly.metric_name)) *
    (avg_value - (SELECT SUM(th3.avg_value * th3.sample_count) / SUM(th3.sample_count)
                  FROM telemetry_hourly th3
                  WHERE th3.hour_timestamp >= ? AND th3.hour_timestamp < ?
                    AND th3.component_type = telemetry_hourly.component_type
                    AND th3.component_id = telemetry_hourly.component_id
                    AND th3.metric_name = telemetry_hourly.metric_name)))) as std_dev,
  SUM(sample_count) as sample_count
FROM telemetry_hourly
WHERE hour_timestamp >= ? AND hour_timestamp < ?
GROUP BY component_type, component_id, metric_name
HAVING SUM(sample_count) > 0
)";

}  // namespace

// Rolls the last full UTC day of hourly rows into one row per component and metric. Averages are
// weighted by sample count: 40 over 10 samples and 60 over 30 give 55. The deviation joins the
// spread within hours to that between them: hours averaging 40 and 60 with equal counts and no
// spread of their own give sqrt((100 + 100) / 2) = 10. The daily p50 is the mean of the hourly
// ones, the p95 their maximum.
DbResult DbOperationsHandler::AggregateToDaily() {
  return SafeExecute(
      [this] {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
        // Rounds down to midnight UTC: 1700000000 % 86400 is 80000, so the day ends at 1699920000
        // and starts at 1699833600. The end is exclusive, so an hour stamped midnight belongs to
        // the following day only.
        const std::int64_t day_end = now - now % 86400;
        const std::int64_t day_start = day_end - 86400;
        auto statement = Manager().CreateStatement(kDailyRollup);
        if (!statement) return Failure("Failed to prepare daily aggregation query", -1);
        // In the order of the placeholders in kDailyRollup: the stored date, then a start and end
        // pair for th2, for th3 and for the outer WHERE. A placeholder added or moved there needs
        // the same change here and in the loop's count.
        const std::int64_t bindings[] = {day_start, day_start, day_end, day_start, day_end, day_start, day_end};
        for (int i = 0; i < 7; ++i) statement->BindInt64(i + 1, bindings[i]);
        if (!statement->Execute()) {
          return Failure("Failed to aggregate daily data: " + Manager().GetLastError(), -1);
        }
        const int rows = Manager().GetChanges();
        HANDLER_LOG(Debug, "[DB_HANDLER] Daily aggregation completed: " + std::to_string(rows) + " metrics aggregated");
        return DbResult{true, "", 0, rows};
      },
      "AggregateToDaily");
}

}  // namespace Brenmoor::Database
