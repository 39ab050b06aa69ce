/*
 * Checks what DatabaseSchema::CreateAllTables leaves in an SQLite file: a new one, one it has
 * already handled, an older layout, and one where a statement fails midway. The tests share the
 * process-wide SQLiteManager instance, so each opens it on a file in its own folder and TearDown
 * closes it again. Results are read with plain sqlite3 calls on the manager's handle and compared
 * with the name lists at the top. The writer statements run on both new and migrated tables, to
 * show that either layout takes them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Core/database/che_schema.h"
#include "Core/database/db_schema.h"
#include "Core/database/sqlite_manager.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::Database {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every table and index the schema pass creates.
const std::set<std::string> kTables = {
    // core
    "schema_version", "machine_identity", "hardware_inventory_snapshots", "hardware_components", "alerts",
    "alert_processes", "software_changes", "performance_degradation", "performance_degradation_events",
    "system_events", "smart_data", "machine_sessions", "telemetry_hourly", "telemetry_daily",
    // engine
    "che_learned_baselines", "che_context_mapping", "che_seasonal_temp_baselines", "che_behavioral_signatures",
    "che_process_relationships", "che_anomaly_memory", "che_anomaly_patterns", "che_state_definitions",
    "che_state_history", "che_state_transitions", "che_baselines", "che_temporal_patterns", "che_activity_patterns",
    "che_environmental_patterns", "che_learning_stages", "che_learning_progress", "che_learning_metrics",
    "che_component_learning", "feedback_learning", "che_cloud_stats",
    // engine enhancement
    "che_confidence_scores", "che_alert_pipeline", "che_adaptive_thresholds", "che_feedback_learning",
    "che_ensemble_votes"};

// Compared as a whole set, so an index added to the schema or dropped from it has to be changed
// here too.
const std::set<std::string> kIndexes = {
    "idx_machine_last_seen", "idx_snapshots_machine_time", "idx_components_snapshot", "idx_alerts_active",
    "idx_alerts_component", "idx_smart_data_time", "idx_smart_data_drive_time", "idx_software_changes_time",
    "idx_che_baselines_machine", "idx_che_baselines_context", "idx_che_baselines_confidence",
    "idx_che_signatures_process", "idx_che_signatures_category", "idx_che_signatures_machine",
    "idx_che_anomalies_time", "idx_che_anomalies_machine", "idx_che_anomalies_feedback",
    "idx_che_state_history_time", "idx_che_state_history_state", "idx_che_temporal_confidence",
    "idx_che_activity_name", "idx_che_learning_metrics_time", "idx_che_component_learning_accuracy",
    "idx_che_confidence_time", "idx_che_confidence_component", "idx_che_pipeline_time", "idx_che_adaptive_component",
    "idx_che_feedback_alert", "idx_che_feedback_time", "idx_che_votes_time", "idx_che_votes_anomaly"};

// The statements the engine and the facade write with, as they build them:
// each must land on the schema. (The engine writes values into the text.)
const char* const kWriterStatements[] = {
    "INSERT OR REPLACE INTO che_temporal_patterns (pattern_id, granularity, hour_of_day, day_of_week, day_of_month, "
    "month_of_year, cpu_min, cpu_max, cpu_typical, memory_min, memory_max, memory_typical, disk_io_min, disk_io_max, "
    "network_min, network_max, occurrence_count, confidence_score, enabled, created_at, last_matched) VALUES "
    "('hour_14_cpu_30', 0, 14, 3, -1, -1, 20, 40, 30, 50, 60, 55, 0, 10, 0, 5, 1, 0.5, 1, 1700000000, 1700000000)",
    "INSERT OR IGNORE INTO che_anomaly_memory (timestamp, component_type, component_id, anomaly_type, severity, "
    "confidence, description, resolved) VALUES (1700000000, 'CPU', 'CPU0', 'spike', 2, 0.75, 'CPU load spike', 0)",
    "INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, component_type, metric_name, "
    "confidence_score, user_comment, severity_rating, was_helpful, learning_impact, timestamp) VALUES "
    "('FB00000001', 'anomaly-1', 0, 'Unknown', 'Unknown', 0.5, '', 3, 0, 0, 12345)",
    "INSERT INTO feedback_learning (outcome_id, adjustment_count, expected_fp_reduction, expected_fn_reduction, "
    "confidence_improvement, validated, actual_improvement, timestamp) VALUES ('LO00000001', 1, 0.3, 0, 0, 0, 0, "
    "12345)",
    "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, memory_mb, gpu_percent, "
    "network_mbps, disk_mbps, rank_cpu, rank_memory, rank_disk, user_name, command_line) VALUES ('a1', 'chrome', 0, "
    "12.5, 800, 3, 0.2, 1.5, 1, 1, 999, '', '<aggregated>')",
    "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, memory_mb, gpu_percent, "
    "network_mbps, rank_cpu, rank_memory, user_name, command_line) VALUES ('a1', 'svchost', 0, 2, 100, 0, 0, 2, 2, "
    "'', '<aggregated>')",
};

class SchemaTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, and before folder_ is destroyed. Without it the
  // shared instance would still hold this test's file when the next test calls Initialize.
  void TearDown() override { db().Shutdown(); }

  static SQLiteManager& db() { return *SQLiteManager::GetInstance(); }

  // GetInstance is not told about this test's folder, so Initialize gets the full path.
  std::string DatabaseFile() const { return (folder_.path() / "database" / "brenmoor.db").string(); }

  void Open() { ASSERT_TRUE(db().Initialize(DatabaseFile())); }

  // Writes a database from SQL text with a connection of its own, the way an
  // earlier build would have left it on disk.
  void SeedFromFixture(const std::string& name) {
    const std::string sql = brenmoor::testing::ReadFile(brenmoor::testing::TestDataFolder() / "database_schema" / name);
    ASSERT_FALSE(sql.empty()) << name;
    std::filesystem::create_directories(folder_.path() / "database");
    // A fixture has to be loaded before Open: this connection is closed again at the end, so the
    // manager finds a finished file and no second user of it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DatabaseFile().c_str(), &raw), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
    // The text is copied and the connection closed before rc is checked, because a failed ASSERT
    // returns at once and would skip both the free and the close.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  static Rows Query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db().GetHandle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // After a failed prepare the statement is null: the failure is already recorded, the loop is
    // skipped and finalizing null does nothing, so the caller gets no rows.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        // Each value is compared as SQLite prints it, so a REAL of 65 reads "65.0" and an INTEGER
        // "65". A missing value becomes the word NULL, as a null pointer cannot go into a string.
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // SQLite keeps entries of its own in the same list, such as the sqlite_autoindex_ ones behind
  // UNIQUE keys. They are filtered out, so that only names given by the schema are compared.
  static std::set<std::string> Names(const std::string& type) {
    std::set<std::string> names;
    for (const auto& row : Query("SELECT name FROM sqlite_master WHERE type = '" + type +
                                 "' AND name NOT LIKE 'sqlite_%'")) {
      names.insert(row[0]);
    }
    return names;
  }

  static std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> names;
    // In a table_info row the position comes first and the name second, hence row[1].
    for (const auto& row : Query("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
    return names;
  }

  // The whole schema text and every row of the seeded tables.
  static Rows Snapshot() {
    // The sql column holds the CREATE text, so a table rebuilt with another definition shows up
    // even if its name and rows are the same.
    Rows all = Query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    for (const char* table : {"schema_version", "che_cloud_stats", "che_adaptive_thresholds"}) {
      for (auto& row : Query(std::string("SELECT * FROM ") + table + " ORDER BY 1")) all.push_back(row);
    }
    return all;
  }

  // Goes to the handle directly and gives just yes or no, for set-up statements and for inserts
  // that are meant to be refused.
  static bool Exec(const std::string& sql) {
    return sqlite3_exec(db().GetHandle(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  brenmoor::testing::TempFolder folder_;
};

TEST_F(SchemaTest, FreshDatabaseGetsEveryTableIndexAndSeedRow) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());

  EXPECT_EQ(Names("table"), kTables);
  EXPECT_EQ(Names("index"), kIndexes);

  // The time of creation cannot be predicted, so the query reduces it to 1 when it lies within the
  // last minute.
  const Rows version = Query("SELECT version, description, applied_at > strftime('%s','now') - 60 FROM schema_version");
  EXPECT_EQ(version, (Rows{{"1", "Initial schema version", "1"}}));
  EXPECT_EQ(Query("SELECT id, advice_success, advice_failure, advice_cache_hits, advice_total_ms, rollup_flushes, "
                  "rollup_states, rollup_samples FROM che_cloud_stats"),
            (Rows{{"1", "0", "0", "0", "0", "0", "0", "0"}}));
  // The order by id is the order of seeding. The rows are 4 and 3 for temperature, 4 for CPU
  // utilization and 3 for memory, 14 in all, the count that the migration test expects again.
  EXPECT_EQ(Query("SELECT component_type, metric_name, system_state, warning_threshold, critical_threshold, "
                  "samples_collected, adjustment_count FROM che_adaptive_thresholds ORDER BY id"),
            (Rows{
                {"CPU", "temperature", "IDLE", "65.0", "75.0", "0", "0"},
                {"CPU", "temperature", "WORKING", "75.0", "85.0", "0", "0"},
                {"CPU", "temperature", "GAMING", "85.0", "95.0", "0", "0"},
                {"CPU", "temperature", "COMPILING", "85.0", "95.0", "0", "0"},
                {"GPU", "temperature", "IDLE", "60.0", "70.0", "0", "0"},
                {"GPU", "temperature", "WORKING", "70.0", "80.0", "0", "0"},
                {"GPU", "temperature", "GAMING", "85.0", "95.0", "0", "0"},
                {"CPU", "utilization", "IDLE", "20.0", "40.0", "0", "0"},
                {"CPU", "utilization", "WORKING", "60.0", "80.0", "0", "0"},
                {"CPU", "utilization", "GAMING", "90.0", "100.0", "0", "0"},
                {"CPU", "utilization", "COMPILING", "95.0", "100.0", "0", "0"},
                {"Memory", "usage_percent", "IDLE", "50.0", "70.0", "0", "0"},
                {"Memory", "usage_percent", "WORKING", "70.0", "85.0", "0", "0"},
                {"Memory", "usage_percent", "GAMING", "80.0", "95.0", "0", "0"},
            }));

  // The columns of a new table stand in the order the readers rely on.
  EXPECT_EQ(Columns("machine_sessions"), (std::vector<std::string>{"session_id", "start_time", "end_time",
                                                                   "duration_seconds", "is_active",
                                                                   "last_heartbeat", "termination_type"}));
  // Positions count from zero: tier at 13 is the fourteenth column, and related_alerts is the last
  // of 34.
  const auto alerts = Columns("alerts");
  ASSERT_EQ(alerts.size(), 34u);
  EXPECT_EQ(alerts[13], "tier");
  EXPECT_EQ(alerts[18], "source");
  EXPECT_EQ(alerts.back(), "related_alerts");
  EXPECT_EQ(Columns("hardware_components").size(), 27u);
  EXPECT_EQ(Query("PRAGMA foreign_key_list(hardware_components)").size(), 1u);
}

TEST_F(SchemaTest, SecondRunChangesNothingAndKeepsLearnedRows) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  // The seeded value is 65.0, so a second pass that wrote its seeds over learned rows would bring
  // it back and change the snapshot.
  ASSERT_TRUE(Exec("UPDATE che_adaptive_thresholds SET warning_threshold = 61.5 WHERE component_type = 'CPU' AND "
                   "metric_name = 'temperature' AND system_state = 'IDLE'"));
  ASSERT_TRUE(Exec("UPDATE che_cloud_stats SET advice_success = 4, rollup_samples = 900"));
  const Rows before = Snapshot();
  // SQLite counts here each row written since the connection opened. An equal count shows that the
  // second pass wrote no row at all, not even one with the same values, which the snapshot alone
  // could not tell.
  const int changes_before = sqlite3_total_changes(db().GetHandle());

  ASSERT_TRUE(DatabaseSchema::CreateAllTables());

  EXPECT_EQ(sqlite3_total_changes(db().GetHandle()), changes_before);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM schema_version"), (Rows{{"1"}}));
}

TEST_F(SchemaTest, EngineAndFacadeStatementsLandAndRepeatedSavesDoNotDuplicate) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  // The second round stands for a repeated save: statements with OR REPLACE or OR IGNORE must
  // still leave one row, while the two plain feedback inserts add theirs again, giving 2 and 2.
  for (int round = 0; round < 2; ++round) {
    for (const char* statement : kWriterStatements) EXPECT_TRUE(db().ExecuteSQL(statement)) << statement;
  }

  // The statement names no pattern_type, so "custom" has to come from the column's default. The
  // integers 20, 40 and 30 come back with ".0" because the columns store reals.
  EXPECT_EQ(Query("SELECT pattern_type, granularity, cpu_min, cpu_max, cpu_typical, network_max, enabled "
                  "FROM che_temporal_patterns"),
            (Rows{{"custom", "0", "20.0", "40.0", "30.0", "5.0", "1"}}));
  // The insert has no machine_id either; "local" is the default, without which the engine's
  // statement would not land as expected.
  EXPECT_EQ(Query("SELECT machine_id, component_type, component_id, severity, confidence, description, resolved "
                  "FROM che_anomaly_memory"),
            (Rows{{"local", "CPU", "CPU0", "2", "0.75", "CPU load spike", "0"}}));
  // The feedback table holds both kinds of row, four after two saves.
  EXPECT_EQ(Query("SELECT COUNT(feedback_id), COUNT(outcome_id) FROM feedback_learning"), (Rows{{"2", "2"}}));
  // One row per alert and program, whichever of the two statements wrote it.
  EXPECT_EQ(Query("SELECT process_name, rank_cpu, rank_disk FROM alert_processes ORDER BY process_name"),
            (Rows{{"chrome", "1", "999"}, {"svchost", "2", "999"}}));
}

TEST_F(SchemaTest, OlderDatabaseIsMigratedWithItsRowsKept) {
  SeedFromFixture("older_schema.sql");
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());

  EXPECT_EQ(Names("table"), kTables);
  EXPECT_EQ(Names("index"), kIndexes);

  // Added columns land after the existing ones; the old alert takes the default tier.
  EXPECT_EQ(Columns("alerts"),
            (std::vector<std::string>{"alert_id", "timestamp", "component_type", "component_id", "alert_type",
                                      "severity", "title", "description", "status", "tier", "proposal_key",
                                      "decision_confidence", "cooling_until", "reason_codes", "source"}));
  // The old row has to satisfy the columns added after it was written, so they need defaults:
  // "alarm" for the tier and 0.0 for the confidence.
  EXPECT_EQ(Query("SELECT alert_id, tier, decision_confidence, title FROM alerts"),
            (Rows{{"old-alert", "alarm", "0.0", "CPU running hot"}}));
  EXPECT_EQ(Columns("machine_sessions"), (std::vector<std::string>{"session_id", "start_time", "end_time",
                                                                   "duration_seconds", "is_active",
                                                                   "last_heartbeat", "termination_type"}));
  // The old session shows NULL for its heartbeat: the migration must not make up a time for it.
  EXPECT_EQ(Query("SELECT start_time, duration_seconds, last_heartbeat FROM machine_sessions"),
            (Rows{{"1600000000", "3600", "NULL"}}));

  // The engine tables of the first layout are rebuilt around their rows.
  EXPECT_EQ(Query("SELECT anomaly_id, machine_id, timestamp, anomaly_vector, confidence_score, user_feedback, "
                  "resolved FROM che_anomaly_memory"),
            (Rows{{"old-anomaly", "local", "1600000200", "[0.9]", "0.8", "confirmed", "0"}}));
  // The value "daily" differs from the default "custom", so it shows that the rebuild copied the
  // row's own values and did not fill them in anew.
  EXPECT_EQ(Query("SELECT pattern_id, pattern_type, hour_of_day, occurrence_count, last_matched, enabled "
                  "FROM che_temporal_patterns"),
            (Rows{{"hour_9_cpu_20", "daily", "9", "12", "1600000300", "1"}}));
  // These writes add rows to the rebuilt tables, so they have to come after the checks above that
  // expect the old row alone.
  for (const char* statement : kWriterStatements) EXPECT_TRUE(db().ExecuteSQL(statement)) << statement;

  // Learned values and counters survive; the missing seed rows are added.
  EXPECT_EQ(Query("SELECT warning_threshold, critical_threshold, samples_collected FROM che_adaptive_thresholds "
                  "WHERE component_type = 'CPU' AND metric_name = 'temperature' AND system_state = 'IDLE'"),
            (Rows{{"58.5", "71.0", "5000"}}));
  // The same 14 as in a new database, with the learned CPU row among them: it was neither doubled
  // nor replaced while the others were added.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_adaptive_thresholds"), (Rows{{"14"}}));
  EXPECT_EQ(Query("SELECT advice_success, rollup_flushes, updated_at FROM che_cloud_stats"),
            (Rows{{"7", "3", "1600000400"}}));
  // The old time stays, so the version row is the one from the fixture and not a new one.
  EXPECT_EQ(Query("SELECT version, applied_at FROM schema_version"), (Rows{{"1", "1600000000"}}));

  // Once migrated, the next start finds nothing to do.
  const Rows before = Snapshot();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SchemaTest, MigratedEngineTablesMatchNewOnes) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  const auto fresh_anomaly = Columns("che_anomaly_memory");
  const auto fresh_temporal = Columns("che_temporal_patterns");
  // The instance has to let go of the file before the folder is removed; the older database then
  // takes the same path.
  db().Shutdown();
  std::filesystem::remove_all(folder_.path() / "database");

  SeedFromFixture("older_schema.sql");
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  EXPECT_EQ(Columns("che_anomaly_memory"), fresh_anomaly);
  EXPECT_EQ(Columns("che_temporal_patterns"), fresh_temporal);
  // The unique key of a repeated save holds on the rebuilt table too.
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(db().ExecuteSQL(kWriterStatements[1]));
  // OR IGNORE reports success whether or not the row goes in, so the return values prove nothing
  // about the key. Without it the count would be 2. The filter leaves out the row that came with
  // the fixture.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_anomaly_memory WHERE component_id = 'CPU0'"), (Rows{{"1"}}));
}

TEST_F(SchemaTest, FailureAnywhereRollsBackTheWholePass) {
  // A table that takes the name of an index makes that index statement fail:
  // the last core index, and one in the middle of the engine's indexes.
  for (const char* blocker : {"idx_software_changes_time", "idx_che_anomalies_feedback"}) {
    SCOPED_TRACE(blocker);
    Open();
    // Tables and indexes share one set of names in SQLite, so CREATE INDEX fails here even with IF
    // NOT EXISTS. The table is created before the pass and outside its transaction, so a rollback
    // must leave it alone.
    ASSERT_TRUE(Exec(std::string("CREATE TABLE ") + blocker + " (x INTEGER)"));
    EXPECT_FALSE(DatabaseSchema::CreateAllTables());
    // The blocker as the only table means that everything created before the failing index is gone
    // too, in the second round also the core tables.
    EXPECT_EQ(Names("table"), (std::set<std::string>{blocker}));
    EXPECT_TRUE(Names("index").empty());
    // TearDown runs once per test and not per round, so the second blocker needs its own clean
    // start.
    db().Shutdown();
    std::filesystem::remove_all(folder_.path() / "database");
  }
}

// Relies on TearDown having closed the shared instance after any earlier test. The engine's part
// is called by itself as well, since it has to refuse without the outer pass in front of it.
TEST_F(SchemaTest, NothingRunsWithoutAnOpenDatabase) {
  EXPECT_FALSE(DatabaseSchema::CreateAllTables());
  EXPECT_FALSE(CHE::CHESchema::CreateAllCHETables());
}

TEST_F(SchemaTest, ConstraintsRefuseValuesOutsideTheirLists) {
  Open();
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  struct Case {
    std::string insert;
    bool accepted;
  };
  // The order matters for smart_data: the second insert is refused only because the first stored
  // the same time and drive. The lists differ by table, so "emergency" passes as an alert's
  // severity but not as a system event's. A NULL user_response passes, because a CHECK refuses
  // only what is false. The last case needs foreign keys switched on, as no machine called
  // "nobody" exists.
  const Case cases[] = {
      {"INSERT INTO alerts (component_type, component_id, alert_type, severity, title) VALUES ('CPU','CPU0','t','fatal','x')", false},
      {"INSERT INTO alerts (component_type, component_id, alert_type, severity, title, status) VALUES ('CPU','CPU0','t','info','x','open')", false},
      {"INSERT INTO alerts (component_type, component_id, alert_type, severity, title, tier) VALUES ('CPU','CPU0','t','info','x','notice')", false},
      {"INSERT INTO alerts (component_type, component_id, alert_type, severity, title, tier) VALUES ('CPU','CPU0','t','emergency','x','early_warning')", true},
      {"INSERT INTO software_changes (change_type) VALUES ('patch')", false},
      {"INSERT INTO software_changes (change_type) VALUES ('driver')", true},
      {"INSERT INTO system_events (event_type, severity, source) VALUES ('boot','emergency','kernel')", false},
      {"INSERT INTO smart_data (timestamp, drive_letter) VALUES (100, 'C:')", true},
      {"INSERT INTO smart_data (timestamp, drive_letter) VALUES (100, 'C:')", false},
      {"INSERT INTO che_cloud_stats (id) VALUES (2)", false},
      {"INSERT INTO che_learning_stages (stage_number, stage_name, min_hours_required, min_samples_required, target_accuracy) VALUES (6,'x',1,1,0.9)", false},
      {"INSERT INTO che_behavioral_signatures (machine_id, process_name, category) VALUES ('m','p','odd')", false},
      {"INSERT INTO che_temporal_patterns (pattern_id, pattern_type) VALUES ('p','hourly')", false},
      {"INSERT INTO che_anomaly_memory (timestamp, anomaly_type, user_feedback) VALUES (1, 'x', 'anything')", true},
      {"INSERT INTO che_state_history (detected_state, confidence) VALUES ('NOT_A_STATE', 0.5)", true},
      {"INSERT INTO che_feedback_learning (alert_id, timestamp, user_response) VALUES ('a', 1, 'wrong')", false},
      {"INSERT INTO che_feedback_learning (alert_id, timestamp, user_response) VALUES ('a', 1, NULL)", true},
      {"INSERT INTO che_ensemble_votes (timestamp, anomaly_id, decision) VALUES (1, 'a', 'escalate')", false},
      {"INSERT INTO hardware_inventory_snapshots (machine_id, snapshot_hash) VALUES ('nobody', 'h')", false},
  };
  // Exec says false to a misspelt column as well, so a refused case must name real columns and
  // have just one value at odds with the schema, or it proves nothing.
  for (const Case& c : cases) EXPECT_EQ(Exec(c.insert), c.accepted) << c.insert;
  ASSERT_TRUE(Exec("INSERT INTO che_ensemble_votes (timestamp, anomaly_id, decision) VALUES (1, 'a', 'alert')"));
  // The insert gave no votes, so both must read -1 by default, which keeps a vote that was not
  // cast apart from a 0.
  EXPECT_EQ(Query("SELECT lstm_vote, context_vote FROM che_ensemble_votes"), (Rows{{"-1", "-1"}}));
}

}  // namespace
}  // namespace Brenmoor::Database
