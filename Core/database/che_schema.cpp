/*
 * Brings the health engine's tables, their indexes and the cloud statistics row into being on the
 * process-wide SQLite connection, and rebuilds two tables whose stored layout no longer fits.
 * CreateAllCHETables drives it: it checks the connection, then runs the group methods in a chain
 * that stops at the first false. Fixed CREATE TABLE IF NOT EXISTS texts cover the tables with a
 * settled layout, while che_anomaly_memory and che_temporal_patterns go through CreateOrRebuild,
 * which compares the columns on disk with what the engine writes. Nothing is kept in memory
 * between calls; the database schema is the only state.
 */
#include "Core/database/che_schema.h"

#include <initializer_list>
#include <string>

#include "Core/database/schema_columns.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database::CHE {
namespace {

// Each runs until the first statement that fails; that statement is logged
// by the connection manager.
bool RunAll(std::initializer_list<const char*> statements) {
  // CreateAllCHETables has tested the connection and its handle before the group methods reach
  // this point, so the test is not repeated. A group method called on its own needs the same
  // precondition.
  SQLiteManager& db = *SQLiteManager::GetInstance();
  for (const char* statement : statements) {
    // Nothing is undone here. If the second of three statements fails, the first has taken effect,
    // the third is never sent, and the rollback is left to the caller's transaction.
    if (!db.ExecuteSQL(statement)) return false;
  }
  return true;
}

// IF NOT EXISTS looks only at the table name, so a column added to this text reaches new databases
// but not one that already holds the table. The raw string keeps its line breaks, which the SQL
// needs: each -- comment runs to the end of its line and would otherwise swallow the columns after
// it. strftime('%s') yields text, which the INTEGER column stores as a number of Unix seconds.
constexpr const char* kLearnedBaselines = R"(
CREATE TABLE IF NOT EXISTS che_learned_baselines (
  machine_id TEXT NOT NULL,
  context_hash TEXT NOT NULL,
  component_type TEXT NOT NULL,
  -- Learned normal ranges (JSON format for flexibility)
  cpu_range_json TEXT,
  gpu_range_json TEXT,
  memory_range_json TEXT,
  disk_io_range_json TEXT,
  temp_range_json TEXT,
  network_range_json TEXT,
  -- Learning metadata
  samples_collected INTEGER DEFAULT 0,
  confidence_score REAL DEFAULT 0.0,
  last_updated INTEGER DEFAULT (strftime('%s', 'now')),
  learning_phase INTEGER DEFAULT 1,
  -- Context details
  state_type TEXT,
  time_of_day INTEGER,
  day_type TEXT,
  PRIMARY KEY (machine_id, context_hash, component_type)
) WITHOUT ROWID;)";

// No foreign key ties context_hash to the column of the same name in che_learned_baselines, so a
// baseline can be stored before its context is described, and deleting a context here leaves its
// baselines in place.
constexpr const char* kContextMapping = R"(
CREATE TABLE IF NOT EXISTS che_context_mapping (
  context_hash TEXT PRIMARY KEY,
  state_type TEXT NOT NULL,
  time_range TEXT,
  day_type TEXT,
  process_context TEXT,
  description TEXT,
  created_at INTEGER DEFAULT (strftime('%s', 'now'))
);)";

// UpsertSeasonalBaseline names these three key columns as its conflict target, and SQLite refuses
// to prepare that statement unless a unique key covers exactly them. A change to the key therefore
// has to be made in both places.
constexpr const char* kSeasonalTempBaselines = R"(
CREATE TABLE IF NOT EXISTS che_seasonal_temp_baselines (
  component_type TEXT NOT NULL,
  hour_of_day INTEGER NOT NULL,
  load_band INTEGER NOT NULL,
  mean_temp REAL NOT NULL,
  sample_count INTEGER NOT NULL,
  last_updated INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  PRIMARY KEY (component_type, hour_of_day, load_band)
);)";

// The default id turns 16 random bytes into 32 lowercase hex digits, so an insert may leave it
// out. Nothing but that id is unique: two inserts for the same machine and process make two rows
// unless the writer looks for the first one. A category outside the CHECK list is refused, and the
// comparison is case sensitive.
constexpr const char* kBehavioralSignatures = R"(
CREATE TABLE IF NOT EXISTS che_behavioral_signatures (
  signature_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  machine_id TEXT NOT NULL,
  process_name TEXT NOT NULL,
  process_path TEXT,
  -- Behavioral fingerprint (JSON time-series patterns)
  cpu_signature TEXT,
  memory_signature TEXT,
  io_signature TEXT,
  network_signature TEXT,
  gpu_signature TEXT,
  -- Statistical characteristics
  avg_cpu_usage REAL,
  avg_memory_mb REAL,
  avg_io_mbps REAL,
  avg_network_mbps REAL,
  typical_duration_seconds INTEGER,
  -- Classification
  category TEXT DEFAULT 'unknown',
  trust_score REAL DEFAULT 0.5,
  anomaly_count INTEGER DEFAULT 0,
  -- Learning metadata
  first_seen INTEGER DEFAULT (strftime('%s', 'now')),
  last_seen INTEGER DEFAULT (strftime('%s', 'now')),
  execution_count INTEGER DEFAULT 1,
  CHECK (category IN ('trusted', 'suspicious', 'malware', 'unknown', 'system', 'normal'))
);)";

// The unique pair is ordered, so A starting B and B starting A are two rows. A plain second insert
// of the same pair fails; occurrence_count grows only if the writer updates the existing row.
constexpr const char* kProcessRelationships = R"(
CREATE TABLE IF NOT EXISTS che_process_relationships (
  relationship_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  parent_process TEXT NOT NULL,
  child_process TEXT NOT NULL,
  relationship_type TEXT,
  correlation_strength REAL,
  occurrence_count INTEGER DEFAULT 1,
  last_seen INTEGER DEFAULT (strftime('%s', 'now')),
  UNIQUE(parent_process, child_process)
);)";

// pattern_signature is the natural key and pattern_id only a generated handle. accuracy_rate is an
// ordinary column, so a change to the true or false positive counts does not move it until the
// writer stores a new rate.
constexpr const char* kAnomalyPatterns = R"(
CREATE TABLE IF NOT EXISTS che_anomaly_patterns (
  pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  pattern_signature TEXT NOT NULL UNIQUE,
  pattern_type TEXT NOT NULL,
  -- Pattern characteristics
  component_involvement TEXT,
  typical_duration_seconds INTEGER,
  severity_score REAL,
  -- Recognition metadata
  occurrence_count INTEGER DEFAULT 1,
  false_positive_count INTEGER DEFAULT 0,
  true_positive_count INTEGER DEFAULT 0,
  accuracy_rate REAL DEFAULT 0.0,
  -- Response
  recommended_action TEXT,
  auto_resolve INTEGER DEFAULT 0,
  last_seen INTEGER DEFAULT (strftime('%s', 'now')),
  created_at INTEGER DEFAULT (strftime('%s', 'now'))
);)";

// The CHECK limits state_name to nine spellings in capitals. Because an existing table keeps the
// CHECK it was created with, a tenth state added here would still be refused by databases that
// already have the table.
constexpr const char* kStateDefinitions = R"(
CREATE TABLE IF NOT EXISTS che_state_definitions (
  state_name TEXT PRIMARY KEY,
  -- CPU patterns (percentage ranges)
  cpu_min REAL,
  cpu_max REAL,
  cpu_variance_max REAL,
  -- GPU patterns
  gpu_min REAL,
  gpu_max REAL,
  -- Memory patterns
  memory_change_rate REAL,
  memory_stable INTEGER DEFAULT 0,
  -- Disk patterns
  disk_io_min REAL,
  disk_io_max REAL,
  -- Key indicators
  key_processes TEXT,
  exclude_processes TEXT,
  -- Metadata
  priority INTEGER DEFAULT 5,
  enabled INTEGER DEFAULT 1,
  custom_defined INTEGER DEFAULT 0,
  CHECK (state_name IN ('IDLE', 'WORKING', 'GAMING', 'STREAMING', 'COMPILING',
                        'MAINTENANCE', 'CRYPTO_MINING', 'INFECTED', 'CUSTOM'))
);)";

// AUTOINCREMENT keeps history_id from being reused after old rows are deleted, so a higher id is a
// later insert. detected_state takes any text, including names that che_state_definitions would
// refuse.
constexpr const char* kStateHistory = R"(
CREATE TABLE IF NOT EXISTS che_state_history (
  history_id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  detected_state TEXT NOT NULL,
  confidence REAL NOT NULL,
  -- Context at detection
  cpu_usage REAL,
  gpu_usage REAL,
  memory_usage REAL,
  disk_io_rate REAL,
  active_processes TEXT,
  -- Transition info
  previous_state TEXT,
  state_duration_seconds INTEGER,
  transition_smooth INTEGER DEFAULT 1
  -- Note: Foreign key removed to allow dynamic state creation
  -- FOREIGN KEY (detected_state) REFERENCES che_state_definitions(state_name)
);)";

// The key is directional: IDLE to GAMING and GAMING to IDLE keep separate counts and durations. A
// new row starts at a count of 1, since it is itself the first occurrence; the duration columns
// stay NULL until written.
constexpr const char* kStateTransitions = R"(
CREATE TABLE IF NOT EXISTS che_state_transitions (
  from_state TEXT NOT NULL,
  to_state TEXT NOT NULL,
  -- Transition statistics
  transition_count INTEGER DEFAULT 1,
  avg_duration_seconds INTEGER,
  min_duration_seconds INTEGER,
  max_duration_seconds INTEGER,
  -- Transition patterns
  typical_time_of_day INTEGER,
  typical_day_of_week INTEGER,
  trigger_processes TEXT,
  last_occurred INTEGER DEFAULT (strftime('%s', 'now')),
  PRIMARY KEY (from_state, to_state)
) WITHOUT ROWID;)";

// Holds one value per state and metric, unlike che_learned_baselines, which keeps JSON ranges per
// machine, context and component. The similar names matter below, where the idx_che_baselines_
// indexes belong to the other table.
constexpr const char* kBaselines = R"(
CREATE TABLE IF NOT EXISTS che_baselines (
  state_name TEXT NOT NULL,
  metric_name TEXT NOT NULL,
  baseline_value REAL NOT NULL,
  std_deviation REAL DEFAULT 0,
  samples_count INTEGER DEFAULT 0,
  confidence_score REAL DEFAULT 0,
  last_updated INTEGER DEFAULT (strftime('%s', 'now')),
  PRIMARY KEY (state_name, metric_name)
) WITHOUT ROWID;)";

// activity_name is both NOT NULL and unique, so an activity has one row and later sightings have
// to update it. sample_count starts at 1 because the insert already stands for one sample.
constexpr const char* kActivityPatterns = R"(
CREATE TABLE IF NOT EXISTS che_activity_patterns (
  pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  activity_name TEXT NOT NULL,
  -- Activity signature
  process_sequence TEXT,
  resource_sequence TEXT,
  typical_duration_seconds INTEGER,
  -- Resource profile
  peak_cpu REAL,
  peak_memory REAL,
  peak_disk_io REAL,
  total_network_mb REAL,
  -- Learning
  sample_count INTEGER DEFAULT 1,
  confidence_score REAL DEFAULT 0.5,
  variation_tolerance REAL DEFAULT 0.2,
  -- Metadata
  first_seen INTEGER DEFAULT (strftime('%s', 'now')),
  last_seen INTEGER DEFAULT (strftime('%s', 'now')),
  user_labeled INTEGER DEFAULT 0,
  UNIQUE(activity_name)
);)";

// Only the generated id is unique here. Two inserts with identical power, network and temperature
// values are both kept, so merging repeats into occurrence_count is up to the writer.
constexpr const char* kEnvironmentalPatterns = R"(
CREATE TABLE IF NOT EXISTS che_environmental_patterns (
  pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  -- Environmental factors
  ambient_temp_range TEXT,
  power_state TEXT,
  network_state TEXT,
  external_devices TEXT,
  -- Impact on system
  cpu_temp_correlation REAL,
  performance_impact REAL,
  throttling_likelihood REAL,
  -- Statistics
  occurrence_count INTEGER DEFAULT 1,
  last_seen INTEGER DEFAULT (strftime('%s', 'now')),
  -- Metadata
  season TEXT,
  location_hint TEXT
);)";

// Stage numbers outside 1 to 5 are refused. The minimum hours, minimum samples and target accuracy
// have no default, so an insert must supply them, while progress starts at zero. Nothing in the
// table limits is_active to one stage.
constexpr const char* kLearningStages = R"(
CREATE TABLE IF NOT EXISTS che_learning_stages (
  stage_number INTEGER PRIMARY KEY,
  stage_name TEXT NOT NULL UNIQUE,
  -- Stage requirements
  min_hours_required REAL NOT NULL,
  min_samples_required INTEGER NOT NULL,
  min_patterns_required INTEGER,
  -- Current progress
  hours_collected REAL DEFAULT 0,
  samples_collected INTEGER DEFAULT 0,
  patterns_identified INTEGER DEFAULT 0,
  -- Stage status
  started_at INTEGER,
  completed_at INTEGER,
  is_active INTEGER DEFAULT 0,
  is_complete INTEGER DEFAULT 0,
  -- Accuracy metrics
  current_accuracy REAL DEFAULT 0.0,
  target_accuracy REAL NOT NULL,
  false_positive_rate REAL,
  false_negative_rate REAL,
  CHECK (stage_number BETWEEN 1 AND 5)
);)";

// The times here are text in the form datetime('now') gives, in UTC, whereas the other tables
// store Unix seconds. They sort correctly among themselves but need converting before being
// compared with, say, che_learning_stages.started_at.
constexpr const char* kLearningProgress = R"(
CREATE TABLE IF NOT EXISTS che_learning_progress (
  phase_number INTEGER PRIMARY KEY,
  phase_name TEXT NOT NULL,
  samples_collected INTEGER DEFAULT 0,
  samples_required INTEGER NOT NULL,
  progress_percentage REAL DEFAULT 0.0,
  patterns_learned INTEGER DEFAULT 0,
  confidence_score REAL DEFAULT 0.0,
  started_at TEXT,
  updated_at TEXT DEFAULT (datetime('now')),
  completed_at TEXT,
  is_active INTEGER DEFAULT 0,
  is_complete INTEGER DEFAULT 0,
  last_lstm_training_sample INTEGER DEFAULT 0
);)";

// Each insert adds a new timestamped row rather than replacing the last, so current figures come
// from the newest row. The model performance columns have no default, which keeps a value not
// measured (NULL) apart from a measured zero.
constexpr const char* kLearningMetrics = R"(
CREATE TABLE IF NOT EXISTS che_learning_metrics (
  metric_id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  -- Overall metrics
  total_learning_hours REAL DEFAULT 0,
  total_samples_processed INTEGER DEFAULT 0,
  total_patterns_learned INTEGER DEFAULT 0,
  total_anomalies_detected INTEGER DEFAULT 0,
  -- Accuracy tracking
  overall_accuracy REAL DEFAULT 0.0,
  cpu_prediction_accuracy REAL DEFAULT 0.0,
  memory_prediction_accuracy REAL DEFAULT 0.0,
  disk_prediction_accuracy REAL DEFAULT 0.0,
  network_prediction_accuracy REAL DEFAULT 0.0,
  -- Model performance
  lstm_loss REAL,
  state_detection_accuracy REAL,
  pattern_recognition_rate REAL,
  -- Feedback metrics
  user_confirmations INTEGER DEFAULT 0,
  user_corrections INTEGER DEFAULT 0,
  auto_corrections INTEGER DEFAULT 0
);)";

// component_id is part of the key, so two components of the same type learn separately. WITHOUT
// ROWID also makes SQLite enforce NOT NULL on the key columns.
constexpr const char* kComponentLearning = R"(
CREATE TABLE IF NOT EXISTS che_component_learning (
  component_type TEXT NOT NULL,
  component_id TEXT NOT NULL,
  -- Learning progress
  samples_collected INTEGER DEFAULT 0,
  patterns_identified INTEGER DEFAULT 0,
  baselines_established INTEGER DEFAULT 0,
  -- Accuracy
  prediction_accuracy REAL DEFAULT 0.0,
  anomaly_detection_rate REAL DEFAULT 0.0,
  false_positive_rate REAL DEFAULT 0.0,
  -- Status
  learning_phase INTEGER DEFAULT 1,
  is_calibrated INTEGER DEFAULT 0,
  last_calibration INTEGER,
  next_calibration INTEGER,
  PRIMARY KEY (component_type, component_id)
) WITHOUT ROWID;)";

// The feedback learner writes two kinds of row into this one table: a
// feedback row and a learning-outcome row, each naming only its own columns.
constexpr const char* kFeedbackLearning = R"(
CREATE TABLE IF NOT EXISTS feedback_learning (
  -- Feedback rows
  feedback_id TEXT,
  alert_id TEXT,
  feedback_type INTEGER,
  component_type TEXT,
  metric_name TEXT,
  confidence_score REAL,
  user_comment TEXT,
  severity_rating INTEGER,
  was_helpful INTEGER,
  learning_impact REAL,
  -- Learning-outcome rows
  outcome_id TEXT,
  adjustment_count INTEGER,
  expected_fp_reduction REAL,
  expected_fn_reduction REAL,
  confidence_improvement REAL,
  validated INTEGER,
  actual_improvement REAL,
  -- Both
  timestamp INTEGER
);)";

// The CHECK and the primary key together allow a single row, id 1. The increment statements in the
// support code rely on this: they insert id 1 and turn the conflict into an addition.
constexpr const char* kCloudStats = R"(
CREATE TABLE IF NOT EXISTS che_cloud_stats (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  advice_success INTEGER DEFAULT 0,
  advice_failure INTEGER DEFAULT 0,
  advice_cache_hits INTEGER DEFAULT 0,
  advice_total_ms INTEGER DEFAULT 0,
  rollup_flushes INTEGER DEFAULT 0,
  rollup_states INTEGER DEFAULT 0,
  rollup_samples INTEGER DEFAULT 0,
  updated_at INTEGER DEFAULT (strftime('%s','now'))
);)";

// An index on a table that does not exist is an error, so this list runs after the table groups.
// It also has to follow a rebuild, because SQLite drops a table's indexes together with the table.
// The user_feedback index is partial: rows without feedback are left out of it, and a query can
// use it only when its condition rules out NULL.
constexpr const char* kCheIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_machine ON che_learned_baselines(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_context ON che_learned_baselines(context_hash);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_confidence ON che_learned_baselines(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_process ON che_behavioral_signatures(process_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_category ON che_behavioral_signatures(category, trust_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_machine ON che_behavioral_signatures(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_time ON che_anomaly_memory(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_machine ON che_anomaly_memory(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_feedback ON che_anomaly_memory(user_feedback) WHERE user_feedback IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_time ON che_state_history(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_state ON che_state_history(detected_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_temporal_confidence ON che_temporal_patterns(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_activity_name ON che_activity_patterns(activity_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_learning_metrics_time ON che_learning_metrics(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_component_learning_accuracy ON che_component_learning(prediction_accuracy DESC);",
};

// Columns that the engine's save statements leave out although an earlier
// layout declared them NOT NULL without a default: such a table refuses (or,
// under OR IGNORE, silently drops) every row the engine saves.
bool NeedsDefault(const std::vector<TableColumn>& columns, std::initializer_list<const char*> names) {
  // A listed name the table does not have is simply not matched; LacksAny covers absence. For
  // machine_id, NOT NULL without a default gives true, while a nullable column or one with DEFAULT
  // 'local' gives false.
  for (const TableColumn& column : columns) {
    for (const char* name : names) {
      if (column.name == name && column.not_null && !column.has_default) return true;
    }
  }
  return false;
}

bool LacksAny(const std::vector<TableColumn>& columns, std::initializer_list<const char*> names) {
  // One missing name is enough, and extra columns in the table are ignored, so a table with more
  // columns than the engine uses still passes.
  for (const char* name : names) {
    if (!HasColumn(columns, name)) return true;
  }
  return false;
}

// Creates the table, or rebuilds one of an earlier layout that the engine's
// statements cannot write to.
bool CreateOrRebuild(const std::string& table, std::string (*create_sql)(const std::string&),
                     std::initializer_list<const char*> required_columns,
                     std::initializer_list<const char*> defaulted_columns) {
  SQLiteManager& db = *SQLiteManager::GetInstance();
  const std::vector<TableColumn> columns = ReadTableColumns(db, table);
  // An empty column list is taken to mean that the table does not exist yet, so there are no rows
  // to carry over and a plain create is enough.
  if (columns.empty()) return db.ExecuteSQL(create_sql(table));
  // A table that already fits is left untouched, which makes later starts cost one read of its
  // columns. An older che_anomaly_memory without severity fails the first test; one that has every
  // column but declares anomaly_vector NOT NULL with no default fails the second.
  if (!LacksAny(columns, required_columns) && !NeedsDefault(columns, defaulted_columns)) return true;
  // The function is handed over rather than finished SQL, so the same layout can be written out
  // for a table name other than the final one.
  return RebuildTable(db, table, create_sql);
}

}  // namespace

// Every column that CreateAnomalyTables lists as required must appear in this text, and every one
// it lists as defaulted must be nullable or carry a DEFAULT. Otherwise a freshly built table would
// fail the test again and be rebuilt on each start. The name is joined in unquoted, so it has to
// be a plain identifier.
std::string CHESchema::AnomalyMemoryTableSql(const std::string& table_name) {
  // The engine's save statement names the anomaly by time, component and
  // type and leaves the descriptive columns of the first layout out; the
  // unique key keeps a save repeated after a restart from doubling its rows.
  return "CREATE TABLE IF NOT EXISTS " + table_name + R"( (
  anomaly_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  machine_id TEXT NOT NULL DEFAULT 'local',
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  -- What happened
  anomaly_vector TEXT NOT NULL DEFAULT '',
  context_state TEXT NOT NULL DEFAULT '',
  confidence_score REAL NOT NULL DEFAULT 0,
  anomaly_type TEXT,
  -- Affected components
  primary_component TEXT,
  secondary_components TEXT,
  -- Root cause analysis
  suspected_cause TEXT,
  contributing_factors TEXT,
  correlation_ids TEXT,
  -- Decision made
  alert_generated INTEGER DEFAULT 0,
  suppression_reason TEXT,
  -- Outcome
  user_feedback TEXT,
  actual_issue INTEGER,
  false_positive INTEGER DEFAULT 0,
  -- Learning
  pattern_updated INTEGER DEFAULT 0,
  similar_anomalies TEXT,
  learning_applied INTEGER DEFAULT 0,
  -- As the engine records it
  component_type TEXT,
  component_id TEXT,
  severity INTEGER,
  confidence REAL,
  description TEXT,
  resolved INTEGER DEFAULT 0,
  CHECK (user_feedback IN (NULL, 'confirmed', 'false_positive', 'ignored')),
  UNIQUE (timestamp, component_type, component_id, anomaly_type)
);)";
}

// The same agreement holds with the lists in CreatePatternTables. The default type must also stay
// within the CHECK list, or each insert that leaves pattern_type out would be refused.
std::string CHESchema::TemporalPatternsTableSql(const std::string& table_name) {
  // The engine saves its patterns with a granularity and per-resource bounds
  // and gives no pattern type, so the type falls back to 'custom'.
  return "CREATE TABLE IF NOT EXISTS " + table_name + R"( (
  pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  pattern_type TEXT NOT NULL DEFAULT 'custom',
  -- Time-based patterns
  hour_of_day INTEGER,
  day_of_week INTEGER,
  day_of_month INTEGER,
  month_of_year INTEGER,
  -- Resource patterns (combined JSON for compatibility)
  resource_patterns TEXT,
  typical_cpu_range TEXT,
  typical_memory_range TEXT,
  typical_disk_range TEXT,
  typical_network_range TEXT,
  -- Pattern strength
  occurrence_count INTEGER DEFAULT 1,
  confidence_score REAL DEFAULT 0.5,
  last_matched INTEGER DEFAULT (strftime('%s', 'now')),
  created_at INTEGER DEFAULT (strftime('%s', 'now')),
  -- Pattern metadata
  description TEXT,
  auto_detected INTEGER DEFAULT 1,
  -- As the engine records it
  granularity INTEGER DEFAULT 0,
  cpu_min REAL,
  cpu_max REAL,
  cpu_typical REAL,
  memory_min REAL,
  memory_max REAL,
  memory_typical REAL,
  disk_io_min REAL,
  disk_io_max REAL,
  network_min REAL,
  network_max REAL,
  enabled INTEGER DEFAULT 1,
  CHECK (pattern_type IN ('daily', 'weekly', 'monthly', 'seasonal', 'custom'))
);)";
}

bool CHESchema::CreateAllCHETables() {
  SQLiteManager* db = SQLiteManager::GetInstance();
  // This comes first because the group methods use the connection without testing it again.
  if (!db->IsInitialized() || db->GetHandle() == nullptr) {
    BRENMOOR_LOG(Database, Error, "[CHE] Database not initialized");
    return false;
  }
  BRENMOOR_LOG(Database, Info, "[CHE] Creating CHE learning tables...");
  // The && chain fixes the order and skips everything after a failure. CreateCHEIndexes has to
  // stay last, since it names tables made by the anomaly, state, pattern and learning groups as
  // well as by this first list.
  return RunAll({kLearnedBaselines, kContextMapping, kSeasonalTempBaselines, kBehavioralSignatures,
                 kProcessRelationships}) &&
         CreateAnomalyTables() && CreateStateTables() && CreatePatternTables() && CreateLearningTables() &&
         CreateCloudStatsTable() && CreateCHEv2EnhancementTables() && CreateCHEIndexes();
}

bool CHESchema::CreateAnomalyTables() {
  // The first list holds columns that must exist, the second columns that must not demand a value.
  // confidence and confidence_score are different columns: the engine writes the former, and the
  // latter only has to accept being left out.
  return CreateOrRebuild("che_anomaly_memory", &CHESchema::AnomalyMemoryTableSql,
                         {"component_type", "component_id", "severity", "confidence", "description", "resolved"},
                         {"machine_id", "anomaly_vector", "context_state", "confidence_score"}) &&
         RunAll({kAnomalyPatterns});
}

bool CHESchema::CreateStateTables() {
  return RunAll({kStateDefinitions, kStateHistory, kStateTransitions, kBaselines});
}

bool CHESchema::CreatePatternTables() {
  // pattern_type is the one column here that an older table may demand although the engine never
  // gives it. The other twelve names are the engine's own granularity, bounds and enabled flag.
  return CreateOrRebuild("che_temporal_patterns", &CHESchema::TemporalPatternsTableSql,
                         {"granularity", "cpu_min", "cpu_max", "cpu_typical", "memory_min", "memory_max",
                          "memory_typical", "disk_io_min", "disk_io_max", "network_min", "network_max", "enabled"},
                         {"pattern_type"}) &&
         RunAll({kActivityPatterns, kEnvironmentalPatterns});
}

bool CHESchema::CreateLearningTables() {
  // kFeedbackLearning here creates feedback_learning. The enhancement source has a constant of the
  // same name in its own unnamed namespace that creates che_feedback_learning, a different table.
  return RunAll({kLearningStages, kLearningProgress, kLearningMetrics, kComponentLearning, kFeedbackLearning});
}

bool CHESchema::CreateCloudStatsTable() {
  SQLiteManager& db = *SQLiteManager::GetInstance();
  // The table has to exist before the next line, because SQLite resolves table names when it
  // prepares a statement.
  if (!db.ExecuteSQL(kCloudStats)) return false;
  // On a new database this adds id 1 with every counter at its default of 0. On later runs the id
  // conflicts, OR IGNORE skips the insert, and that still counts as success.
  auto seed = db.CreateStatement("INSERT OR IGNORE INTO che_cloud_stats (id) VALUES (1)");
  return seed && seed->Execute();
}

bool CHESchema::CreateCHEIndexes() {
  SQLiteManager& db = *SQLiteManager::GetInstance();
  for (const char* statement : kCheIndexes) {
    // Unlike the enhancement indexes, one failure here fails the whole pass.
    if (!db.ExecuteSQL(statement)) {
      BRENMOOR_LOG(Database, Error, std::string("[CHE] Failed to create index: ") + statement);
      return false;
    }
  }
  // The figure is the length of the list, 15, and not the number newly made: a start on an
  // existing database reports the same.
  BRENMOOR_LOG(Database, Info,
               "[CHE] Created " + std::to_string(std::size(kCheIndexes)) + " indexes for CHE tables");
  return true;
}

}  // namespace Brenmoor::Database::CHE
