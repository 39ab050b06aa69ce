// The tables that record how the engine reached its alert decisions:
// per-model confidences, the seven pipeline stages, adaptive thresholds, user
// feedback and ensemble votes.
#include "Core/database/che_schema.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database::CHE {
namespace {

// A model confidence that the writer leaves out is stored as 0 and cannot be told from a real
// score of zero. timestamp has no default, so each insert must supply it.
constexpr const char* kConfidenceScores = R"(
CREATE TABLE IF NOT EXISTS che_confidence_scores (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL,
  component_type TEXT NOT NULL,
  component_id TEXT NOT NULL,
  metric_name TEXT NOT NULL,
  -- Individual model confidences (0-100)
  lstm_confidence REAL DEFAULT 0,
  neural_confidence REAL DEFAULT 0,
  pattern_confidence REAL DEFAULT 0,
  statistical_confidence REAL DEFAULT 0,
  context_confidence REAL DEFAULT 0,
  -- Ensemble results
  ensemble_votes INTEGER DEFAULT 0,
  final_confidence REAL DEFAULT 0,
  -- Decision
  alert_generated INTEGER DEFAULT 0,
  suppression_reason TEXT
);)";

// The stage flags default to 0, so a stage never reached looks the same as one that failed;
// rejection_stage is what tells them apart. total_stages_passed is not computed by the table: an
// anomaly that clears the first three stages has three flags at 1, and the writer has to store the
// 3 itself.
constexpr const char* kAlertPipeline = R"(
CREATE TABLE IF NOT EXISTS che_alert_pipeline (
  pipeline_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  timestamp INTEGER NOT NULL,
  anomaly_id TEXT NOT NULL,
  -- Pipeline stages (1=passed, 0=failed)
  stage1_deviation INTEGER DEFAULT 0,
  stage2_correlation INTEGER DEFAULT 0,
  stage3_context INTEGER DEFAULT 0,
  stage4_temporal INTEGER DEFAULT 0,
  stage5_ensemble INTEGER DEFAULT 0,
  stage6_confidence INTEGER DEFAULT 0,
  stage7_generated INTEGER DEFAULT 0,
  -- Metadata
  total_stages_passed INTEGER DEFAULT 0,
  rejection_stage INTEGER,
  rejection_reason TEXT,
  final_confidence REAL,
  processing_time_ms INTEGER
);)";

// The unique key over component, metric and state allows one threshold pair for each combination.
// The seed statement depends on it: without the key, OR IGNORE would find no conflict and every
// start would add the defaults again.
constexpr const char* kAdaptiveThresholds = R"(
CREATE TABLE IF NOT EXISTS che_adaptive_thresholds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  component_type TEXT NOT NULL,
  metric_name TEXT NOT NULL,
  system_state TEXT NOT NULL,
  -- Threshold values
  warning_threshold REAL,
  critical_threshold REAL,
  -- Learning metadata
  samples_collected INTEGER DEFAULT 0,
  mean_value REAL,
  std_deviation REAL,
  percentile_95 REAL,
  percentile_99 REAL,
  -- Adjustment history
  last_adjusted INTEGER DEFAULT (strftime('%s', 'now')),
  adjustment_count INTEGER DEFAULT 0,
  false_positive_count INTEGER DEFAULT 0,
  true_positive_count INTEGER DEFAULT 0,
  UNIQUE(component_type, metric_name, system_state)
);)";

// A NULL user_response passes the CHECK, because SQLite rejects a row only when the condition is
// false, so a row can be stored before the user has answered. alert_id is not unique, and one
// alert may gather several rows.
constexpr const char* kFeedbackLearning = R"(
CREATE TABLE IF NOT EXISTS che_feedback_learning (
  feedback_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  alert_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  -- User feedback
  user_response TEXT CHECK(user_response IN ('correct', 'false_positive', 'missed')),
  -- Context at time of alert
  component_type TEXT,
  metric_name TEXT,
  system_state TEXT,
  confidence_at_alert REAL,
  -- Learning applied
  threshold_adjusted INTEGER DEFAULT 0,
  adjustment_magnitude REAL,
  model_retrained INTEGER DEFAULT 0
);)";

// Abstaining is -1, so positive votes have to be counted and not summed. Votes of 1, 1 and 0 with
// two models left at the default add up to 0, though two models voted for an anomaly. The totals
// and the decision are stored by the writer, not derived here.
constexpr const char* kEnsembleVotes = R"(
CREATE TABLE IF NOT EXISTS che_ensemble_votes (
  vote_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  timestamp INTEGER NOT NULL,
  anomaly_id TEXT NOT NULL,
  -- Individual votes (1=anomaly, 0=normal, -1=abstain)
  lstm_vote INTEGER DEFAULT -1,
  neural_vote INTEGER DEFAULT -1,
  pattern_vote INTEGER DEFAULT -1,
  statistical_vote INTEGER DEFAULT -1,
  context_vote INTEGER DEFAULT -1,
  -- Results
  total_votes INTEGER,
  positive_votes INTEGER,
  decision TEXT CHECK(decision IN ('alert', 'monitor', 'ignore')),
  consensus_strength REAL
);)";

// None of these is a UNIQUE index, so they only speed up reads and enforce no rule on the data.
// That is why the code below can carry on without one of them.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_time ON che_confidence_scores(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_component ON che_confidence_scores(component_type, component_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_pipeline_time ON che_alert_pipeline(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_adaptive_component ON che_adaptive_thresholds(component_type, metric_name, system_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_alert ON che_feedback_learning(alert_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_time ON che_feedback_learning(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_time ON che_ensemble_votes(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_anomaly ON che_ensemble_votes(anomaly_id);",
};

// A threshold the adaptive threshold manager has learned since keeps its
// values: the unique key turns the seed row into a no-op.
constexpr const char* kDefaultThresholds = R"(
INSERT OR IGNORE INTO che_adaptive_thresholds
  (component_type, metric_name, system_state, warning_threshold, critical_threshold)
VALUES
  -- CPU temperature thresholds per state
  ('CPU', 'temperature', 'IDLE', 65.0, 75.0),
  ('CPU', 'temperature', 'WORKING', 75.0, 85.0),
  ('CPU', 'temperature', 'GAMING', 85.0, 95.0),
  ('CPU', 'temperature', 'COMPILING', 85.0, 95.0),
  -- GPU temperature thresholds per state
  ('GPU', 'temperature', 'IDLE', 60.0, 70.0),
  ('GPU', 'temperature', 'WORKING', 70.0, 80.0),
  ('GPU', 'temperature', 'GAMING', 85.0, 95.0),
  -- CPU utilization thresholds per state
  ('CPU', 'utilization', 'IDLE', 20.0, 40.0),
  ('CPU', 'utilization', 'WORKING', 60.0, 80.0),
  ('CPU', 'utilization', 'GAMING', 90.0, 100.0),
  ('CPU', 'utilization', 'COMPILING', 95.0, 100.0),
  -- Memory usage thresholds per state
  ('Memory', 'usage_percent', 'IDLE', 50.0, 70.0),
  ('Memory', 'usage_percent', 'WORKING', 70.0, 85.0),
  ('Memory', 'usage_percent', 'GAMING', 80.0, 95.0);)";

}  // namespace

bool CHESchema::CreateCHEv2EnhancementTables() {
  SQLiteManager& db = *SQLiteManager::GetInstance();
  BRENMOOR_LOG(Database, Info, "[CHE v2] Creating enhancement tables for improved false positive reduction...");
  // Tables come first, since the indexes and the seed rows both refer to them. A failure ends the
  // loop at once and leaves the earlier tables for the caller's rollback.
  for (const char* table : {kConfidenceScores, kAlertPipeline, kAdaptiveThresholds, kFeedbackLearning, kEnsembleVotes}) {
    if (!db.ExecuteSQL(table)) {
      BRENMOOR_LOG(Database, Error, "[CHE v2] Failed to create enhancement tables");
      return false;
    }
  }
  // The number is written into the text, so it has to be changed by hand when the table list
  // changes. It also appears when the tables were already there.
  BRENMOOR_LOG(Database, Info, "[CHE v2] Successfully created 5 enhancement tables");

  for (const char* index : kIndexes) {
    // The loop goes on after a failure, so one index that cannot be made does not cost the others.
    if (!db.ExecuteSQL(index)) BRENMOOR_LOG(Database, Error, "[CHE v2] Warning: Failed to create index");
  }
  // OR IGNORE works row by row over the 14 defaults. If only the GPU row for WORKING already
  // exists, it is kept and the other 13 are added. A default edited in the text therefore never
  // reaches a database that already holds that row, and states outside the list, such as
  // STREAMING, get no row.
  if (!db.ExecuteSQL(kDefaultThresholds)) {
    BRENMOOR_LOG(Database, Error, "[CHE v2] Warning: Failed to initialize default thresholds");
  }
  // Reaching this point means the five tables exist, whatever happened to the indexes and
  // defaults, and lets CreateAllCHETables go on to the engine indexes.
  return true;
}

}  // namespace Brenmoor::Database::CHE
