/*
 * Builds the service's tables, indexes and first version row on the process-wide connection.
 * CreateAllTables checks that connection and then runs RunTablePass inside one transaction; the
 * pass calls its builders in a fixed order and stops at the first one that returns false. CREATE
 * TABLE IF NOT EXISTS leaves an existing table exactly as it is, so a column added to a table text
 * here reaches older databases only through a matching ALTER TABLE step. The version row and the
 * two late machine_sessions columns are the steps whose failure does not fail the pass.
 */
#include "Core/database/db_schema.h"

#include <initializer_list>
#include <string>

#include "Core/database/che_schema.h"
#include "Core/database/schema_columns.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {
namespace {

// Every step fetches the same connection here, so its statements fall inside the transaction that
// CreateAllTables opens on it.
SQLiteManager& Db() { return *SQLiteManager::GetInstance(); }

// Runs the statements in order and stops at the first failure. What ran before it is not undone
// here; that is left to the transaction around the pass.
bool RunAll(std::initializer_list<const char*> statements) {
  for (const char* statement : statements) {
    if (!Db().ExecuteSQL(statement)) return false;
  }
  return true;
}

// The insert in CreateSchemaVersionTable names only version and description, so applied_at comes
// from its default, the current Unix time in seconds.
constexpr const char* kSchemaVersion = R"(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  description TEXT
);)";

// An insert has to supply only computer_name; the other columns have a default or may stay NULL.
// The default machine_id is 16 random bytes written as 32 lowercase hex digits. A default applies
// when the column is left out of the insert, not when NULL is given for it.
constexpr const char* kMachineIdentity = R"(
CREATE TABLE IF NOT EXISTS machine_identity (
  machine_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  company_name TEXT,
  user_name TEXT,
  user_full_name TEXT,
  computer_name TEXT NOT NULL,
  hostname TEXT,
  installation_date INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  installation_date_str TEXT,
  windows_product_id TEXT,
  motherboard_serial TEXT,
  cpu_id TEXT,
  primary_mac_address TEXT,
  windows_version TEXT,
  last_seen INTEGER DEFAULT (strftime('%s', 'now')),
  last_seen_str TEXT,
  total_runtime_hours REAL DEFAULT 0,
  installer_version TEXT,
  installation_type TEXT DEFAULT 'new'
);)";

// Each snapshot names the machine it belongs to. SQLite enforces the foreign key only while
// foreign_keys is switched on for the connection; otherwise the clause is just recorded.
constexpr const char* kInventorySnapshots = R"(
CREATE TABLE IF NOT EXISTS hardware_inventory_snapshots (
  snapshot_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  machine_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  snapshot_hash TEXT NOT NULL,
  change_detected BOOLEAN DEFAULT FALSE,
  change_description TEXT,
  FOREIGN KEY (machine_id) REFERENCES machine_identity(machine_id)
);)";

// One wide table serves all kinds of component: component_type tells the kind, and the columns
// that belong to other kinds stay NULL. A new kind needs no table of its own, only the columns it
// lacks.
constexpr const char* kHardwareComponents = R"(
CREATE TABLE IF NOT EXISTS hardware_components (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id TEXT NOT NULL,
  component_type TEXT NOT NULL,
  component_id TEXT,
  component_index INTEGER DEFAULT 0,
  manufacturer TEXT,
  model TEXT,
  serial_number TEXT,
  -- CPU
  core_count INTEGER,
  thread_count INTEGER,
  base_clock_mhz INTEGER,
  max_clock_mhz INTEGER,
  -- Memory
  memory_capacity_gb REAL,
  speed_mhz INTEGER,
  memory_type TEXT,
  -- GPU
  vram_gb REAL,
  driver_version TEXT,
  -- Disk
  disk_capacity_gb REAL,
  disk_type TEXT,
  interface TEXT,
  -- Network
  mac_address TEXT,
  speed_mbps INTEGER,
  adapter_type TEXT,
  -- OS
  os_version TEXT,
  os_build TEXT,
  os_architecture TEXT,
  properties TEXT,
  FOREIGN KEY (snapshot_id) REFERENCES hardware_inventory_snapshots(snapshot_id)
);)";

// The CHECK lists reject a row with any other severity, status or tier, so a new value must be
// added here before code can store it. They apply to tables created from this text: a table that
// got its tier column through CreateAlertsTable's ALTER has no CHECK on tier. A NULL status passes
// its CHECK, because SQL treats an unknown result as no violation.
constexpr const char* kAlerts = R"(
CREATE TABLE IF NOT EXISTS alerts (
  alert_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  component_type TEXT NOT NULL,
  component_id TEXT NOT NULL,
  alert_type TEXT NOT NULL,
  severity TEXT NOT NULL,
  -- Alert details
  title TEXT NOT NULL,
  description TEXT,
  technical_details TEXT,
  current_value REAL,
  baseline_value REAL,
  threshold_value REAL,
  deviation_sigma REAL,
  -- Decision metadata
  tier TEXT NOT NULL DEFAULT 'alarm',
  proposal_key TEXT,
  decision_confidence REAL DEFAULT 0,
  cooling_until INTEGER,
  reason_codes TEXT,
  source TEXT,
  -- Predictions
  failure_probability REAL,
  time_to_failure_hours REAL,
  confidence_score REAL,
  failure_mode TEXT,
  ml_model_version TEXT,
  -- Recommendations
  recommended_action TEXT,
  kb_article_url TEXT,
  -- Status
  status TEXT DEFAULT 'active',
  acknowledged_at INTEGER,
  acknowledged_by TEXT,
  resolved_at INTEGER,
  resolution_notes TEXT,
  suppressed_until INTEGER,
  -- Correlation
  parent_alert_id TEXT,
  related_alerts TEXT,
  CHECK (severity IN ('info', 'warning', 'critical', 'emergency')),
  CHECK (status IN ('active', 'acknowledged', 'resolved', 'suppressed')),
  CHECK (tier IN ('proposal', 'early_warning', 'alarm'))
);)";

// The processes that were busy when an alert was raised, one row per
// program (processes of the same executable are folded together).
constexpr const char* kAlertProcesses = R"(
CREATE TABLE IF NOT EXISTS alert_processes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_id TEXT NOT NULL,
  process_name TEXT NOT NULL,
  process_pid INTEGER DEFAULT 0,
  cpu_percent REAL DEFAULT 0,
  memory_mb REAL DEFAULT 0,
  gpu_percent REAL DEFAULT 0,
  network_mbps REAL DEFAULT 0,
  disk_mbps REAL DEFAULT 0,
  rank_cpu INTEGER DEFAULT 999,
  rank_memory INTEGER DEFAULT 999,
  rank_disk INTEGER DEFAULT 999,
  user_name TEXT,
  command_line TEXT,
  UNIQUE(alert_id, process_name)
);)";

// A change_type outside this list makes the insert fail. The impact and score columns have no
// default and read as NULL until something fills them.
constexpr const char* kSoftwareChanges = R"(
CREATE TABLE IF NOT EXISTS software_changes (
  change_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  change_type TEXT NOT NULL,
  software_name TEXT,
  version_before TEXT,
  version_after TEXT,
  publisher TEXT,
  install_location TEXT,
  size_mb REAL,
  cpu_impact_percent REAL,
  memory_impact_mb REAL,
  disk_impact_gb REAL,
  startup_impact_seconds REAL,
  performance_score_before REAL,
  performance_score_after REAL,
  CHECK (change_type IN ('install', 'uninstall', 'update', 'driver', 'config'))
);)";

// The date is the primary key, so there is one row per measurement_date; a second plain insert for
// the same date fails instead of adding a row.
constexpr const char* kPerformanceDegradation = R"(
CREATE TABLE IF NOT EXISTS performance_degradation (
  measurement_date INTEGER PRIMARY KEY,
  -- Overall health
  system_health_score REAL,
  -- Degradation against the baseline, percent
  cpu_degradation_pct REAL,
  memory_degradation_pct REAL,
  disk_degradation_pct REAL,
  gpu_degradation_pct REAL,
  network_degradation_pct REAL,
  -- Specific metrics
  boot_time_seconds REAL,
  shutdown_time_seconds REAL,
  avg_app_launch_time_ms REAL,
  avg_file_copy_mbps REAL,
  -- System state
  total_installed_apps INTEGER,
  total_running_services INTEGER,
  total_startup_items INTEGER,
  total_disk_usage_gb REAL,
  fragmentation_percent REAL
);)";

// change_id is required but has no foreign key, so an event can be stored whether or not
// software_changes holds that change. A new event starts with resolved at 0.
constexpr const char* kPerformanceDegradationEvents = R"(
CREATE TABLE IF NOT EXISTS performance_degradation_events (
  degradation_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  change_id TEXT NOT NULL,
  detection_timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  cpu_impact REAL,
  memory_impact REAL,
  disk_impact REAL,
  network_impact REAL DEFAULT 0.0,
  overall_score REAL,
  confidence_level REAL,
  resolved INTEGER DEFAULT 0
);)";

// The severities differ from those of alerts: 'error' is accepted here and 'emergency' is not, so
// a severity cannot be copied from one table to the other without mapping it.
constexpr const char* kSystemEvents = R"(
CREATE TABLE IF NOT EXISTS system_events (
  event_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  event_type TEXT NOT NULL,
  severity TEXT NOT NULL,
  source TEXT NOT NULL,
  description TEXT,
  details TEXT,
  CHECK (severity IN ('info', 'warning', 'error', 'critical'))
);)";

// The unique pair lets several drives share one timestamp but allows a drive one row per second: a
// second plain insert for the same drive within that second fails.
constexpr const char* kSmartData = R"(
CREATE TABLE IF NOT EXISTS smart_data (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  drive_letter TEXT NOT NULL,
  device_model TEXT,
  serial_number TEXT,
  health_status TEXT,
  health_percentage INTEGER,
  temperature_celsius INTEGER,
  power_on_hours INTEGER,
  power_cycles INTEGER,
  reallocated_sectors INTEGER,
  pending_sectors INTEGER,
  uncorrectable_errors INTEGER,
  crc_errors INTEGER,
  wear_leveling_count INTEGER,
  ssd_life_left INTEGER,
  media_wearout INTEGER,
  avg_response_time_ms REAL,
  peak_response_time_ms REAL,
  total_writes_gb REAL,
  total_reads_gb REAL,
  UNIQUE(timestamp, drive_letter)
);)";

// last_heartbeat and termination_type are also added by CreateMonitoringTables, for tables that
// were created without them. A new session counts as active until its row is updated.
constexpr const char* kMachineSessions = R"(
CREATE TABLE IF NOT EXISTS machine_sessions (
  session_id INTEGER PRIMARY KEY AUTOINCREMENT,
  start_time INTEGER NOT NULL,
  end_time INTEGER,
  duration_seconds INTEGER,
  is_active INTEGER DEFAULT 1,
  last_heartbeat INTEGER,
  termination_type TEXT
);)";

// Hourly statistics and their daily roll-up, with the same columns under
// their own time key. The key lets a repeated roll-up of the same day replace
// its rows instead of adding a second set.
std::string TelemetryStatisticsTable(const std::string& table, const std::string& time_key) {
  // For "telemetry_daily" and "date_timestamp" the key becomes (date_timestamp, component_type,
  // component_id, metric_name). Both arguments are pasted into the SQL unquoted, so they must be
  // fixed identifiers from the code.
  return "CREATE TABLE IF NOT EXISTS " + table + " (\n  " + time_key +
         " INTEGER NOT NULL,\n"
         "  component_type TEXT NOT NULL,\n  component_id TEXT NOT NULL,\n  metric_name TEXT NOT NULL,\n"
         "  min_value REAL,\n  max_value REAL,\n  avg_value REAL,\n  p50_value REAL,\n  p95_value REAL,\n"
         "  std_dev REAL,\n  sample_count INTEGER NOT NULL DEFAULT 0,\n"
         "  PRIMARY KEY (" + time_key + ", component_type, component_id, metric_name)\n);";
}

// idx_alerts_active is a partial index: it holds only active rows, and SQLite uses it only for
// queries whose conditions imply that status. These indexes name columns of the core tables, so a
// renamed column must be changed here too.
constexpr const char* kCoreIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_machine_last_seen ON machine_identity(last_seen);",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_machine_time ON hardware_inventory_snapshots(machine_id, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_components_snapshot ON hardware_components(snapshot_id, component_type);",
    "CREATE INDEX IF NOT EXISTS idx_alerts_active ON alerts(status, severity, timestamp DESC) WHERE status = 'active';",
    "CREATE INDEX IF NOT EXISTS idx_alerts_component ON alerts(component_type, component_id, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_time ON smart_data(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_drive_time ON smart_data(drive_letter, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_software_changes_time ON software_changes(timestamp DESC);",
};

}  // namespace

bool DatabaseSchema::CreateAllTables() {
  SQLiteManager& db = Db();
  if (!db.IsInitialized() || db.GetHandle() == nullptr) {
    BRENMOOR_LOG(Database, Error, "Database not initialized");
    return false;
  }
  // Both only take effect on a file without pages; the connection has
  // already written its first page when it switched to WAL.
  db.ExecuteSQL("PRAGMA auto_vacuum = FULL;");
  db.ExecuteSQL("PRAGMA page_size = 8192;");
  BRENMOOR_LOG(Database, Info, "[DB] Auto-vacuum enabled and page size optimized");
  return db.ExecuteTransaction([] { return RunTablePass(); });
}

// The && chain fixes the order and skips everything after the first failure. CreateIndexes comes
// last because it needs the tables made before it.
bool DatabaseSchema::RunTablePass() {
  return CreateSchemaVersionTable() && CreateMachineTables() && CreateAlertsTable() && CreateMonitoringTables() &&
         CHE::CHESchema::CreateAllCHETables() && CreateIndexes();
}

// Only a failure to create the table counts as a failure. The row for version 1 is written when
// the count is 0, so repeated starts keep the first row and its applied_at.
bool DatabaseSchema::CreateSchemaVersionTable() {
  if (!Db().ExecuteSQL(kSchemaVersion)) return false;
  auto count = Db().CreateStatement("SELECT COUNT(*) FROM schema_version WHERE version = ?");
  // Bind positions count from 1 and result columns from 0. If the count cannot be read, the insert
  // is skipped.
  if (count && count->BindInt(1, 1) && count->Step() && count->ColumnInt(0) == 0) {
    auto insert = Db().CreateStatement("INSERT INTO schema_version (version, description) VALUES (?, ?)");
    // The result is ignored: without the row, the next start counts 0 again and makes another
    // attempt.
    if (insert && insert->BindInt(1, 1) && insert->BindText(2, "Initial schema version")) insert->Execute();
  }
  return true;
}

// Listed parent before child, following the foreign keys: machines, their snapshots, the
// components of a snapshot.
bool DatabaseSchema::CreateMachineTables() {
  return RunAll({kMachineIdentity, kInventorySnapshots, kHardwareComponents});
}

// On a new database the CREATE already supplies these columns and each AddColumnIfMissing finds
// its column. On an older alerts table the ALTERs add them. SQLite accepts a NOT NULL column in
// ADD COLUMN only with a non-NULL default, so tier needs its 'alarm', which is also what rows
// stored earlier then show.
bool DatabaseSchema::CreateAlertsTable() {
  return Db().ExecuteSQL(kAlerts) &&
         AddColumnIfMissing("tier", "ALTER TABLE alerts ADD COLUMN tier TEXT NOT NULL DEFAULT 'alarm'") &&
         AddColumnIfMissing("proposal_key", "ALTER TABLE alerts ADD COLUMN proposal_key TEXT") &&
         AddColumnIfMissing("decision_confidence", "ALTER TABLE alerts ADD COLUMN decision_confidence REAL DEFAULT 0") &&
         AddColumnIfMissing("cooling_until", "ALTER TABLE alerts ADD COLUMN cooling_until INTEGER") &&
         AddColumnIfMissing("reason_codes", "ALTER TABLE alerts ADD COLUMN reason_codes TEXT") &&
         AddColumnIfMissing("source", "ALTER TABLE alerts ADD COLUMN source TEXT") &&
         Db().ExecuteSQL(kAlertProcesses);
}

// The lookup is tied to alerts, so `statement` must alter that table. ADD COLUMN has no IF NOT
// EXISTS form in SQLite, and repeating it for a present column is an error that would roll back
// the whole pass.
bool DatabaseSchema::AddColumnIfMissing(const std::string& column, const std::string& statement) {
  if (auto info = Db().CreateStatement("PRAGMA table_info(alerts)")) {
    while (info->Step()) {
      // Column 1 of table_info is the column's name; column 0 is its position. The comparison is
      // case-sensitive.
      if (info->ColumnText(1) == column) return true;
    }
  }
  return Db().ExecuteSQL(statement);
}

bool DatabaseSchema::CreateMonitoringTables() {
  // The two strings made by TelemetryStatisticsTable are temporaries that live until the whole
  // condition is evaluated, so their c_str() pointers stay valid while RunAll uses them. Storing
  // those pointers for later use would leave them dangling.
  if (!RunAll({kSoftwareChanges, kPerformanceDegradation, kPerformanceDegradationEvents, kSystemEvents, kSmartData,
               kMachineSessions, TelemetryStatisticsTable("telemetry_hourly", "hour_timestamp").c_str(),
               TelemetryStatisticsTable("telemetry_daily", "date_timestamp").c_str()})) {
    return false;
  }
  // Read after the CREATE, so a table made just now already shows both columns and neither ALTER
  // runs.
  const std::vector<TableColumn> columns = ReadTableColumns(Db(), "machine_sessions");
  // A table that cannot take these columns still serves the session rows of
  // older builds, so their failure does not fail the pass.
  if (!HasColumn(columns, "last_heartbeat")) {
    Db().ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN last_heartbeat INTEGER");
  }
  if (!HasColumn(columns, "termination_type")) {
    Db().ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN termination_type TEXT");
  }
  return true;
}

// Failing on one index fails the pass, and with it the tables of the same transaction. The log
// names the statement that stopped it.
bool DatabaseSchema::CreateIndexes() {
  for (const char* statement : kCoreIndexes) {
    if (!Db().ExecuteSQL(statement)) {
      BRENMOOR_LOG(Database, Error, std::string("Failed to create index: ") + statement);
      return false;
    }
  }
  return true;
}

}  // namespace Brenmoor::Database
