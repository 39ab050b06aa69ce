#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "Core/database/disk_smart_data.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {
class HardwareMonitor;
}

namespace Brenmoor::Database {

class SQLiteManager;
class DbWriteQueue;
struct Alert;
struct AlertRowChange;

// Result of a facade operation. A few successful results carry a note in
// `error`; callers judge a result by `success` alone.
struct DbResult {
  bool success = false;
  std::string error;
  int error_code = 0;
  int rows_affected = 0;
};

// One value bound to a `?` of a queued statement: NULL, integer, real or text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
// One statement with the values for its `?` in order.
using BoundStatement = std::pair<std::string, std::vector<SqlValue>>;

struct DbOperationsHandlerOptions {
  // Null selects the process-wide connection and writer.
  SQLiteManager* manager = nullptr;
  DbWriteQueue* queue = nullptr;
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
};

// The process-wide database facade: starts and stops the database layer,
// runs synchronous operations one at a time on the caller's thread, and hands
// writes nobody waits for to the writer thread.
class DbOperationsHandler {
 public:
  explicit DbOperationsHandler(DbOperationsHandlerOptions options = {});
  ~DbOperationsHandler();

  DbOperationsHandler(const DbOperationsHandler&) = delete;
  DbOperationsHandler& operator=(const DbOperationsHandler&) = delete;

  static DbOperationsHandler& GetInstance();

  // `path` empty selects the default file.
  DbResult Initialize(const std::string& path);
  // Refuses new operations, lets the writer run every write it accepted,
  // stops it, truncates the WAL and closes the connection.
  DbResult Shutdown();
  // Closes as Shutdown does, for a database that is to be opened again
  // (its tables could not be made): until then operations answer
  // "Database not initialized", as before the first Initialize.
  DbResult CloseUntilNextTry();
  // Where the last Initialize moved a damaged database file before it
  // made a new one; empty when it moved none.
  std::string SetAsideFile() const;

  DbResult SafeExecute(std::function<DbResult()> operation, const std::string& operationName);
  DbResult EmergencyRecovery();

  // Hands a job to the writer thread; false (logged) when it was refused.
  bool QueueWriteOperation(std::function<void()> operation, const std::string& callerName);
  // Queues one SQL text; fails when the writer refused it.
  DbResult ExecuteQueuedSQL(const std::string& sql);
  // Queues one statement with its `?` values bound in order; fails when
  // the writer refused it.
  DbResult ExecuteQueuedStatement(const std::string& sql, std::vector<SqlValue> values);

  DbResult ExecuteSQL(const std::string& sql);
  // Runs one statement with its `?` values bound in order on the caller's
  // thread, for a write that later work depends on; `rows_affected` is the
  // number of rows it changed.
  DbResult ExecuteStatement(const std::string& sql, const std::vector<SqlValue>& values);
  // Runs the statements, each with its `?` values bound in order, in one
  // transaction on the caller's thread. Succeeds only once the transaction
  // is committed; on a failure (a full disk, a statement that fails) it is
  // rolled back and none of them is in the database.
  DbResult ExecuteStatementsInTransaction(const std::vector<BoundStatement>& statements);
  // Every row of a query as texts, NULL as "".
  DbResult QueryRows(const std::string& sql, std::vector<std::vector<std::string>>& rows);
  // The same with the `?` values bound in order.
  DbResult QueryRows(const std::string& sql, const std::vector<SqlValue>& values,
                     std::vector<std::vector<std::string>>& rows);
  DbResult QuerySingleInt(const std::string& sql, int& value);

  bool IsInitialized() const { return initialized.load(); }
  // The monitor whose process views an alert's capture reads; not owned.
  // Its owner takes it back with ReleaseHardwareMonitor before the monitor
  // goes. Both wait for a capture that is reading the monitor they replace.
  void SetHardwareMonitor(brenmoor::hardware::HardwareMonitor* monitor);
  // Forgets `monitor` when it is the one set; a capture that started before
  // has ended when this returns, and later ones find no monitor.
  void ReleaseHardwareMonitor(const brenmoor::hardware::HardwareMonitor* monitor);

  // Queues one smart_data row per disk; fails when the facade is closed or
  // the writer refused the job.
  DbResult StoreSmartData(const std::vector<DiskSmartData>& data);

  // One software_changes row per install, update or uninstall (a repeated
  // change id replaces its row); `size` in bytes, stored in MiB.
  DbResult SaveSoftwareChange(const std::string& changeId, std::int64_t timestamp, const std::string& changeType,
                              const std::string& softwareName, const std::string& versionBefore,
                              const std::string& versionAfter, const std::string& publisher, std::int64_t size,
                              const std::string& installLocation);
  // The row SaveSoftwareChange writes, as a statement to be committed
  // together with others by ExecuteStatementsInTransaction.
  static BoundStatement SoftwareChangeStatement(const std::string& changeId, std::int64_t timestamp,
                                                const std::string& changeType, const std::string& softwareName,
                                                const std::string& versionBefore, const std::string& versionAfter,
                                                const std::string& publisher, std::int64_t size,
                                                const std::string& installLocation);
  // One new performance_degradation_events row for a change, stamped now.
  DbResult SavePerformanceDegradation(const std::string& changeId, double cpuImpact, double memoryImpact,
                                      double diskImpact, double overallScore);
  // The row SavePerformanceDegradation writes, detected at `detectedAt`
  // (Unix seconds), as a statement for ExecuteStatementsInTransaction.
  static BoundStatement PerformanceDegradationStatement(const std::string& changeId, std::int64_t detectedAt,
                                                        double cpuImpact, double memoryImpact, double diskImpact,
                                                        double overallScore);

  // The alert store (alert_store.cpp). Open alerts ("active" or
  // "acknowledged"), newest first, at most 100; `alerts` is emptied first.
  DbResult QueryActiveAlerts(std::vector<Alert>& alerts);
  // Inserts the alert or replaces every column of the row with its id.
  DbResult UpsertDecisionAlert(const Alert& alert);
  // Closes the alert at `resolvedAt` (Unix seconds; none: now); an empty
  // `tier` keeps the stored one. `rows_affected` is 0 when no alert has the id.
  DbResult ResolveDecisionAlert(const std::string& alertId, const std::string& reasonTag, const std::string& notes,
                                std::int64_t coolingUntil, double confidence, const std::string& tier,
                                std::optional<std::int64_t> resolvedAt = std::nullopt);
  // Closes now every open alert (active, acknowledged or suppressed) that a
  // decision wrote (it has a proposal key) and whose id is not in `keep`,
  // with `notes` and the tag of its tier ("[warning_resolved]" for an early
  // warning, "[alarm_resolved]" otherwise). A row the decisions never wrote
  // is not theirs to close. `rows_affected` is the number closed. The rows
  // are closed at `resolvedAt` (Unix seconds; none: now).
  DbResult ResolveAlertsLeftOpen(const std::vector<std::string>& keep, const std::string& notes,
                                 std::optional<std::int64_t> resolvedAt = std::nullopt);
  // Sees every row that UpsertDecisionAlert wrote and every row that the
  // two resolutions closed, after the write, on the writer's thread; null:
  // none. The decision manager closes rows under its own lock, so the
  // observer must call neither the alert store nor the engine's decisions:
  // it notes what it sees and returns.
  void SetAlertRowObserver(std::function<void(const AlertRowChange&)> observer);
  DbResult UpdateAlertStatus(const std::string& alertId, const std::string& status);
  // Removes the alert with this id; no such alert is no failure.
  DbResult DeleteAlert(const std::string& alertId);
  // Marks the alert suppressed until `until` (Unix seconds).
  DbResult SuppressAlert(const std::string& alertId, std::int64_t until);
  // Stores which programs were busiest when the alert rose, from the
  // hardware monitor's process views (alert_process_capture.cpp). Fails
  // without a monitor or when a row could not be stored; `rows_affected` is
  // the number of programs stored.
  DbResult CaptureProcessesForAlert(const std::string& alertId);

  DbResult RecalculateBaselines();
  // `days` is not used: retention is the engine's; this keeps the WAL short.
  DbResult CleanOldData(int days);
  DbResult AggregateMinuteData();
  // The hourly telemetry this would roll up is not kept by this service.
  DbResult AggregateToDaily();

  SQLiteManager& Manager() const;
  DbWriteQueue& Queue() const;
  brenmoor::platform::Runtime& Runtime() const { return *runtime_; }

 private:
  DbResult Guard() const;
  // `stopping`: operations answer "Emergency shutdown in progress" from
  // now on; else, once closed, "Database not initialized".
  DbResult Close(bool stopping);

  SQLiteManager* manager_;
  DbWriteQueue* queue_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  std::atomic<bool> initialized{false};
  std::atomic<int> consecutiveFailures{0};
  std::recursive_mutex operationMutex;
  // Held for the whole of Initialize and Shutdown, which release
  // `operationMutex` while they wait for the writer, so that jobs waiting
  // for an operation can still finish.
  mutable std::mutex lifecycleMutex;
  std::atomic<bool> shuttingDown{false};
  // Held shared by a capture for as long as it reads the monitor, and
  // exclusively to change it, so the monitor's owner can never destroy it
  // under a capture.
  std::shared_mutex hardwareMonitorMutex;
  brenmoor::hardware::HardwareMonitor* hardwareMonitor = nullptr;  // under hardwareMonitorMutex
  // Held only to copy or replace the observer, never while it runs.
  std::mutex alertRowObserverMutex;
  std::function<void(const AlertRowChange&)> alertRowObserver;  // under alertRowObserverMutex
  std::string databasePath;  // under lifecycleMutex
  std::string setAsideFile;  // under lifecycleMutex
};

}  // namespace Brenmoor::Database
