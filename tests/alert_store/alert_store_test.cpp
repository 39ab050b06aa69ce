/*
 * Exercises the operations on the alerts table: writing, listing, resolving, suppressing, changing
 * status and deleting. Most tests write through UpsertDecisionAlert and then look at the outcome
 * in one of two ways: as Alert objects from QueryActiveAlerts, which shows the reading rules at
 * work, or as raw column text through SQL, which shows what was really stored. The fixture opens a
 * database before each of its tests and gives it a fake runtime, whose clock supplies the resolve
 * times. Two tests do without the fixture: one for the text codes, one for a database that is not
 * open.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/database/alert.h"
#include "tests/database/database_rig.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::Database::Alert;
using Brenmoor::Database::AlertSeverity;
using Brenmoor::Database::AlertStatus;
using Brenmoor::Database::AlertType;
using brenmoor::platform::FakeRuntime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;
using Rows = std::vector<std::vector<std::string>>;

// Leaves tier and proposal_key at their defaults. Such an alert is stored with the tier "alarm",
// and without a proposal key ResolveAlertsLeftOpen passes over it, so tests that depend on either
// set it themselves.
Alert MakeAlert(std::string id, std::int64_t timestamp, AlertStatus status = AlertStatus::Active) {
  Alert alert;
  alert.alert_id = std::move(id);
  alert.timestamp = timestamp;
  alert.component_type = "CPU";
  alert.component_id = "cpu0";
  alert.alert_type = AlertType::Anomaly;
  alert.severity = AlertSeverity::Critical;
  alert.title = "CPU load";
  alert.description = "High load";
  alert.status = status;
  return alert;
}

class AlertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { run_.Open(); }

  // Uses EXPECT because the fatal ASSERT macros return without a value and so cannot stand in a
  // function that returns one. After a failed query the test goes on with whatever the list holds.
  std::vector<Alert> Active() {
    std::vector<Alert> alerts;
    const auto result = run_.db().QueryActiveAlerts(alerts);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.rows_affected, static_cast<int>(alerts.size()));
    return alerts;
  }

  // A failed ASSERT here leaves only this helper; the calling test carries on. The affected count
  // is 1 both for a new row and for one that replaces a row with the same id.
  void Upsert(const Alert& alert) {
    const auto result = run_.db().UpsertDecisionAlert(alert);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.rows_affected, 1);
  }

  // runtime_ must come before run_, which is built from it; members are constructed in the order
  // they are declared.
  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  DatabaseRun run_{runtime_};
};

// Matching is exact: a capital letter, a trailing space or an empty text is not recognised and
// falls back to the first code (Threshold, Info, active). Numbers outside the enum, such as 7 or
// -1, get the text of that same code, so a bad value never fails the call.
TEST(AlertCodesTest, TextsMatchExactlyElseCodeZero) {
  EXPECT_EQ(Brenmoor::Database::AlertTypeFromString("anomaly"), AlertType::Anomaly);
  EXPECT_EQ(Brenmoor::Database::AlertTypeFromString("Anomaly"), AlertType::Threshold);
  EXPECT_EQ(Brenmoor::Database::AlertTypeFromString(""), AlertType::Threshold);
  EXPECT_EQ(Brenmoor::Database::AlertSeverityFromString("emergency"), AlertSeverity::Emergency);
  EXPECT_EQ(Brenmoor::Database::AlertSeverityFromString("critical "), AlertSeverity::Info);
  EXPECT_EQ(Brenmoor::Database::AlertStatusFromString("suppressed"), AlertStatus::Suppressed);
  EXPECT_EQ(Brenmoor::Database::AlertStatusToString(static_cast<AlertStatus>(7)), "active");
  EXPECT_EQ(Brenmoor::Database::AlertSeverityToString(static_cast<AlertSeverity>(-1)), "info");
  EXPECT_EQ(Brenmoor::Database::AlertTypeToString(AlertType::Degradation), "degradation");
}

TEST_F(AlertStoreTest, RoundTripKeepsEveryListedColumnAndUtf8) {
  Alert alert = MakeAlert("a-1", 1700000000);
  alert.title = "Υψηλή θερμοκρασία CPU";
  alert.technical_details = "z=4.20";
  alert.current_value = 91.5;
  alert.baseline_value = 55.25;
  alert.threshold_value = 85.0;
  alert.deviation_sigma = 4.2;
  alert.failure_probability = 0.1;
  alert.time_to_failure_hours = 12.0;
  alert.confidence_score = 0.9;
  alert.recommended_action = "Clean the fans";
  alert.tier = "early_warning";
  alert.proposal_key = "CPU:cpu0:temperature";
  alert.decision_confidence = 0.77;
  alert.cooling_until = 1700000600;
  // The empty entry is there to be dropped: the column holds "a,b", without a leading comma, and
  // two codes come back.
  alert.reason_codes = {"", "a", "b"};
  alert.related_alerts = {"x", "y"};
  alert.source = "statistical";
  Upsert(alert);

  const auto alerts = Active();
  ASSERT_EQ(alerts.size(), 1u);
  const Alert& read = alerts[0];
  EXPECT_EQ(read.alert_id, "a-1");
  EXPECT_EQ(read.timestamp, 1700000000);
  EXPECT_EQ(read.alert_type, AlertType::Anomaly);
  EXPECT_EQ(read.severity, AlertSeverity::Critical);
  EXPECT_EQ(read.title, "Υψηλή θερμοκρασία CPU");
  EXPECT_EQ(read.technical_details, "z=4.20");
  EXPECT_DOUBLE_EQ(read.current_value, 91.5);
  EXPECT_DOUBLE_EQ(read.baseline_value, 55.25);
  EXPECT_DOUBLE_EQ(read.threshold_value, 85.0);
  EXPECT_DOUBLE_EQ(read.deviation_sigma, 4.2);
  EXPECT_DOUBLE_EQ(read.time_to_failure_hours, 12.0);
  EXPECT_EQ(read.recommended_action, "Clean the fans");
  EXPECT_EQ(read.tier, "early_warning");
  EXPECT_EQ(read.proposal_key, "CPU:cpu0:temperature");
  EXPECT_DOUBLE_EQ(read.decision_confidence, 0.77);
  EXPECT_EQ(read.cooling_until, 1700000600);
  EXPECT_EQ(read.reason_codes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read.source, "statistical");
  // Reads the columns themselves, which shows that the lists are joined with commas and that a
  // failure mode nobody set is stored as an empty text.
  EXPECT_EQ(run_.Rows("SELECT reason_codes, related_alerts, failure_mode FROM alerts"), (Rows{{"a,b", "x,y", ""}}));
}

// Stores 120 open alerts with the timestamps 1000 to 1119, alternating between active and
// acknowledged, since both count as open. The resolved and the suppressed alert are newer than all
// of them, so either would head the list if the status filter let it through.
TEST_F(AlertStoreTest, OnlyOpenAlertsNewestHundred) {
  for (int i = 0; i < 120; ++i) {
    Upsert(MakeAlert("open-" + std::to_string(i), 1000 + i, i % 2 ? AlertStatus::Acknowledged : AlertStatus::Active));
  }
  Upsert(MakeAlert("resolved", 5000, AlertStatus::Resolved));
  Alert suppressed = MakeAlert("suppressed", 5001, AlertStatus::Suppressed);
  suppressed.suppressed_until = 253402300799;  // still running
  Upsert(suppressed);

  const auto alerts = Active();
  ASSERT_EQ(alerts.size(), 100u);
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    // Newest first: index 0 holds 1119 and index 99 holds 1020, so the twenty oldest, 1000 to
    // 1019, are the ones cut off.
    EXPECT_EQ(alerts[i].timestamp, 1119 - static_cast<std::int64_t>(i));
  }
}

TEST_F(AlertStoreTest, StoredTextsReadBackByTheReadingRules) {
  // A row as another writer may have left it: no tier, empty pieces in the
  // reason list, a wrong-case type.
  ASSERT_TRUE(run_.db()
                  .ExecuteSQL("INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, "
                              "severity, title, reason_codes) VALUES "
                              "('r1', 10, 'CPU', '', 'Anomaly', 'warning', 't', 'a,,b')")
                  .success);
  // The row is still listed despite its odd texts: the missing tier reads as "alarm", "a,,b" gives
  // two reasons, and the capital letter in "Anomaly" turns the type into Threshold.
  const auto alerts = Active();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].tier, "alarm");
  EXPECT_EQ(alerts[0].reason_codes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(alerts[0].alert_type, AlertType::Threshold);
  EXPECT_EQ(alerts[0].severity, AlertSeverity::Warning);

  Alert empty_tier = MakeAlert("r2", 20);
  // An empty tier on the way in is covered as well. The check reads the column, so "alarm" has to
  // be stored there and not merely filled in on reading.
  empty_tier.tier.clear();
  Upsert(empty_tier);
  EXPECT_EQ(run_.Rows("SELECT tier FROM alerts WHERE alert_id = 'r2'"), (Rows{{"alarm"}}));
}

// The "why" marker decides whether the text is split at all; without it a "how" marker stays part
// of the description. With both in the usual order the three parts come apart cleanly. In the last
// case "how" comes first: the description still runs up to the "why" marker, while the advice runs
// from the "how" marker to the end, so it contains the "why" part too.
TEST_F(AlertStoreTest, DescriptionSplitsAtTheAdviceMarkers) {
  struct Case {
    std::string stored;
    std::string description;
    std::string why;
    std::string how;
  };
  // The blank line before and the line break after belong to the marker, so neither is left over
  // in the parts.
  const std::string W = "\n\nWhy this matters:\n";
  const std::string H = "\n\nHow to fix:\n";
  const std::vector<Case> cases = {
      {"plain", "plain", "", ""},
      {"plain" + H + "fix", "plain" + H + "fix", "", ""},
      {"d" + W + "why", "d", "why", ""},
      {"d" + W + "why" + H + "fix", "d", "why", "fix"},
      {"d" + H + "fix" + W + "why", "d" + H + "fix", "why", "fix" + W + "why"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Alert alert = MakeAlert("d" + std::to_string(i), 100);
    alert.description = cases[i].stored;
    Upsert(alert);
    const auto alerts = Active();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].description, cases[i].description) << i;
    EXPECT_EQ(alerts[0].why_important, cases[i].why) << i;
    EXPECT_EQ(alerts[0].how_to_fix, cases[i].how) << i;
    // Each pass uses a new id, so the previous row has to go or the next list would hold two
    // alerts.
    ASSERT_TRUE(run_.db().ExecuteSQL("DELETE FROM alerts").success);
  }
}

// The second write has the same id but another time, title and status. One row with the new values
// must remain, not two rows and not a mixture of both.
TEST_F(AlertStoreTest, UpsertReplacesEveryColumn) {
  Upsert(MakeAlert("same", 100));
  Alert second = MakeAlert("same", 200, AlertStatus::Resolved);
  second.resolved_at = 250;
  second.acknowledged_at = 240;
  second.title = "second";
  Upsert(second);
  EXPECT_EQ(run_.Rows("SELECT timestamp, title, status, acknowledged_at, resolved_at FROM alerts"),
            (Rows{{"200", "second", "resolved", "240", "250"}}));
}

// NaN and both infinities are stored as NULL, which typeof() shows directly. Reading turns NULL
// into 0.0, so from the Alert alone an unknown figure cannot be told from a real zero.
TEST_F(AlertStoreTest, NonFiniteFiguresAreNotStored) {
  Alert alert = MakeAlert("nan", 100);
  alert.current_value = std::numeric_limits<double>::quiet_NaN();
  alert.baseline_value = std::numeric_limits<double>::infinity();
  alert.decision_confidence = -std::numeric_limits<double>::infinity();
  Upsert(alert);
  EXPECT_EQ(run_.Rows("SELECT typeof(current_value), typeof(baseline_value), typeof(decision_confidence) FROM alerts"),
            (Rows{{"null", "null", "null"}}));
  const auto alerts = Active();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].current_value, 0.0);
  EXPECT_EQ(alerts[0].baseline_value, 0.0);
}

// Notes and tag are joined as "notes [tag]", and an empty part is left out together with its space
// or brackets. An empty tier argument keeps the tier of the row, here "early_warning"; any other
// replaces it, as "proposal" does in the second case.
TEST_F(AlertStoreTest, ResolveComposesNotesAndKeepsOrSetsTier) {
  struct Case {
    std::string notes;
    std::string tag;
    std::string tier;
    std::string expected_notes;
    std::string expected_tier;
  };
  const std::vector<Case> cases = {
      {"x", "alarm_resolved", "", "x [alarm_resolved]", "early_warning"},
      {"", "warning_resolved", "proposal", "[warning_resolved]", "proposal"},
      {"only notes", "", "", "only notes", "early_warning"},
  };
  // The resolve time comes from the runtime's clock, so the expected value is taken from the same
  // fake clock and not from the machine's.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  for (const auto& c : cases) {
    // All cases share one id. Because an upsert replaces the whole row, this write reopens the
    // alert and puts the tier back to "early_warning" before the next case resolves it.
    Alert alert = MakeAlert("res", 100);
    alert.tier = "early_warning";
    Upsert(alert);
    const auto result = run_.db().ResolveDecisionAlert("res", c.tag, c.notes, 4242, 0.25, c.tier);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.rows_affected, 1);
    EXPECT_EQ(run_.Rows("SELECT status, resolved_at, resolution_notes, cooling_until, decision_confidence, tier "
                        "FROM alerts"),
              (Rows{{"resolved", std::to_string(now), c.expected_notes, "4242", "0.25", c.expected_tier}}));
  }
  EXPECT_TRUE(Active().empty());
}

// The id comes from web requests: it is bound, never spliced into the text,
// and an id that matches nothing says so.
// What an earlier run's decisions left open is closed with the reason and
// the tag of its tier; the rows asked to be kept, the rows already closed
// and a row no decision wrote (no proposal key) are not.
TEST_F(AlertStoreTest, AlertsLeftOpenAreResolvedExceptTheOnesKept) {
  // A fixed time that differs from the 1700000100 of the row already closed, so a second closing
  // of that row would show in resolved_at.
  runtime_->SetSystemNow(brenmoor::platform::SystemTime(std::chrono::seconds(1'700'000'500)));
  // Works on its own copy and adds the proposal key that marks the alert as written by a decision.
  const auto decided = [](Alert alert) {
    alert.proposal_key = "CPU:cpu0:" + alert.alert_id;
    return alert;
  };
  // The one alert of the tier "early_warning", which has to end with the tag warning_resolved; the
  // others keep the default tier and get alarm_resolved.
  Alert warning = decided(MakeAlert("warning", 1700000000));
  warning.tier = "early_warning";
  Upsert(warning);
  Upsert(decided(MakeAlert("alarm", 1700000001)));
  Upsert(decided(MakeAlert("acknowledged", 1700000002, AlertStatus::Acknowledged)));
  Upsert(decided(MakeAlert("suppressed", 1700000003, AlertStatus::Suppressed)));
  Upsert(decided(MakeAlert("kept", 1700000004)));
  Alert closed = decided(MakeAlert("closed", 1700000005, AlertStatus::Resolved));
  closed.resolution_notes = "expired [alarm_resolved]";
  closed.resolved_at = 1700000100;
  Upsert(closed);
  Upsert(MakeAlert("foreign", 1700000006));

  const auto result = run_.db().ResolveAlertsLeftOpen({"kept"}, "service_restarted");
  ASSERT_TRUE(result.success) << result.error;
  // Four rows close: warning, alarm, acknowledged and suppressed. A suppressed alert is missing
  // from the active list but still counts as left open here.
  EXPECT_EQ(result.rows_affected, 4);
  EXPECT_EQ(run_.Rows("SELECT alert_id, status, resolution_notes, resolved_at FROM alerts ORDER BY timestamp"),
            (Rows{{"warning", "resolved", "service_restarted [warning_resolved]", "1700000500"},
                  {"alarm", "resolved", "service_restarted [alarm_resolved]", "1700000500"},
                  {"acknowledged", "resolved", "service_restarted [alarm_resolved]", "1700000500"},
                  {"suppressed", "resolved", "service_restarted [alarm_resolved]", "1700000500"},
                  {"kept", "active", "", "0"},
                  {"closed", "resolved", "expired [alarm_resolved]", "1700000100"},
                  {"foreign", "active", "", "0"}}));
}

// The observer sees each row written and each row closed, in order, with
// what a reader of the alert list would print: severity, tier, component
// and title.
TEST_F(AlertStoreTest, TheObserverSeesEveryRowWrittenAndClosed) {
  std::vector<std::string> seen;
  // The lambda refers to the local list seen, which is gone once the test body ends while the
  // database lives on in the fixture. The observer therefore has to be taken off before the end.
  run_.db().SetAlertRowObserver([&](const Brenmoor::Database::AlertRowChange& change) {
    const Alert& row = change.row;
    seen.push_back((change.resolved ? "resolved " + row.resolution_notes + " " : "written ") + row.alert_id + " " +
                   Brenmoor::Database::AlertSeverityToString(row.severity) + " " + row.tier + " " +
                   row.component_type + ": " + row.title);
  });
  Alert warning = MakeAlert("w", 1700000000);
  warning.severity = AlertSeverity::Warning;
  warning.tier = "early_warning";
  Upsert(warning);
  Alert alarm = MakeAlert("a", 1700000001);
  // Without a proposal key ResolveAlertsLeftOpen would skip this alert, and the last expected line
  // would be missing. The first alert needs none, as it is resolved by its id.
  alarm.proposal_key = "CPU:cpu0:cpu_usage";
  Upsert(alarm);
  ASSERT_TRUE(run_.db().ResolveDecisionAlert("w", "warning_resolved", "expired", 0, 0.5, "early_warning").success);
  // No row has this id. The call still succeeds, but the observer hears nothing, because no row
  // was closed.
  ASSERT_TRUE(run_.db().ResolveDecisionAlert("nobody", "alarm_resolved", "expired", 0, 0.5, "alarm").success);
  // Reports only the second alert: the first was resolved two calls earlier and must not be
  // announced again.
  ASSERT_TRUE(run_.db().ResolveAlertsLeftOpen({}, "service_restarted").success);
  // An empty function removes the observer. The write after it shows that alerts are still stored
  // but no longer reported.
  run_.db().SetAlertRowObserver({});
  Upsert(MakeAlert("unseen", 1700000002));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "written w warning early_warning CPU: CPU load",
                      "written a critical alarm CPU: CPU load",
                      "resolved expired [warning_resolved] w warning early_warning CPU: CPU load",
                      "resolved service_restarted [alarm_resolved] a critical alarm CPU: CPU load",
                  }));
}

TEST_F(AlertStoreTest, StatusUpdateBindsTheIdAndCountsTheRow) {
  Upsert(MakeAlert("ok", 100));
  Upsert(MakeAlert("other", 90));
  // Put between quotes in the SQL text, this would read alert_id = 'x' OR '1'='1' and match both
  // rows. Bound as a value it is just an id that no row has.
  const std::string hostile = "x' OR '1'='1";
  auto result = run_.db().UpdateAlertStatus(hostile, "acknowledged");
  ASSERT_TRUE(result.success) << result.error;
  // An unknown id is not an error; callers tell it from a real change by the count of 0.
  EXPECT_EQ(result.rows_affected, 0);
  result = run_.db().ResolveDecisionAlert(hostile, "alarm_resolved", "", 0, 0.0, "");
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.rows_affected, 0);
  EXPECT_EQ(run_.Rows("SELECT alert_id, status FROM alerts ORDER BY alert_id"),
            (Rows{{"ok", "active"}, {"other", "active"}}));

  result = run_.db().UpdateAlertStatus("ok", "acknowledged");
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.rows_affected, 1);
  EXPECT_EQ(run_.Rows("SELECT status FROM alerts WHERE alert_id = 'ok'"), (Rows{{"acknowledged"}}));
}

// A dismissed alert takes the processes captured for it along, and only
// those: the list of another alert stays.
TEST_F(AlertStoreTest, DeleteRemovesTheAlertsCapturedProcesses) {
  Upsert(MakeAlert("gone", 100));
  Upsert(MakeAlert("kept", 90));
  // Both alerts have a captured process named 'a', so a deletion that went by the process name
  // would also hit the list of the alert that stays.
  ASSERT_TRUE(run_.db()
                  .ExecuteSQL("INSERT INTO alert_processes (alert_id, process_name) VALUES ('gone', 'a'), "
                              "('gone', 'b'), ('kept', 'a')")
                  .success);
  const auto result = run_.db().DeleteAlert("gone");
  ASSERT_TRUE(result.success) << result.error;
  // Counts the alert alone; the two process rows deleted with it are not added.
  EXPECT_EQ(result.rows_affected, 1);
  EXPECT_EQ(run_.Rows("SELECT alert_id FROM alerts"), (Rows{{"kept"}}));
  EXPECT_EQ(run_.Rows("SELECT alert_id, process_name FROM alert_processes"), (Rows{{"kept", "a"}}));
}

// Texts are bound with their length: an id with a NUL is another id, not
// the text before the NUL.
TEST_F(AlertStoreTest, AnIdWithANulIsNotTheIdBeforeIt) {
  Upsert(MakeAlert("A2", 100));
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // be the plain "A2".
  const std::string with_nul("A2\0", 3);
  struct Case {
    const char* name;
    std::function<Brenmoor::Database::DbResult()> action;
  };
  // The calls are wrapped in functions so that one loop can put the same question to all three:
  // success, but no row touched. If the id were cut at the NUL, each would hit the row "A2".
  const std::vector<Case> cases = {
      {"acknowledge", [&] { return run_.db().UpdateAlertStatus(with_nul, "acknowledged"); }},
      {"suppress", [&] { return run_.db().SuppressAlert(with_nul, 253402300799); }},
      {"delete", [&] { return run_.db().DeleteAlert(with_nul); }},
  };
  for (const auto& c : cases) {
    const auto result = c.action();
    ASSERT_TRUE(result.success) << c.name << ": " << result.error;
    EXPECT_EQ(result.rows_affected, 0) << c.name;
  }
  EXPECT_EQ(run_.Rows("SELECT alert_id, status FROM alerts"), (Rows{{"A2", "active"}}));

  // Stored with its NUL, it reads back whole.
  Upsert(MakeAlert(std::string("B\0C", 3), 90));
  std::vector<std::vector<std::string>> rows;
  // In SQLite, length() of a text stops at the first NUL and would give 1. The cast to BLOB makes
  // it count bytes, so 3 proves that the part after the NUL was stored too.
  ASSERT_TRUE(run_.db().QueryRows("SELECT length(CAST(alert_id AS BLOB)) FROM alerts WHERE alert_id = ?",
                                  {std::string("B\0C", 3)}, rows).success);
  EXPECT_EQ(rows, (Rows{{"3"}}));
}

// The caller gets a fixed text for each operation. The final query shows that a refused write
// changes nothing: "good" keeps its status and tier after two failed updates, and "bad" left no
// row.
TEST_F(AlertStoreTest, WritesTheTableRefusesFail) {
  // Outside the table's status and tier sets.
  Upsert(MakeAlert("good", 1));
  auto result = run_.db().UpdateAlertStatus("good", "dismissed");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to update alert status");
  Alert bad = MakeAlert("bad", 1);
  bad.tier = "shout";
  result = run_.db().UpsertDecisionAlert(bad);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to upsert alert");
  result = run_.db().ResolveDecisionAlert("good", "", "", 0, 0.0, "shout");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to resolve alert");
  EXPECT_EQ(run_.Rows("SELECT status, tier FROM alerts"), (Rows{{"active", "alarm"}}));
}

TEST_F(AlertStoreTest, MissingTableIsAFailureAndLeavesTheListAlone) {
  ASSERT_TRUE(run_.db().ExecuteSQL("DROP TABLE alerts").success);
  // Filled beforehand on purpose: a query that cleared its output before failing would lose this
  // entry, and a caller would take the failure for an empty alert list.
  std::vector<Alert> alerts = {MakeAlert("kept", 1)};
  const auto query = run_.db().QueryActiveAlerts(alerts);
  EXPECT_FALSE(query.success);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alert_id, "kept");
  const auto upsert = run_.db().UpsertDecisionAlert(MakeAlert("x", 1));
  EXPECT_FALSE(upsert.success);
  EXPECT_EQ(upsert.error, "Failed to upsert alert");
}

// A plain TEST, because the fixture would open the database in SetUp. Here Open() is not called,
// and each operation has to answer with a failed result.
TEST(AlertStoreClosedTest, OperationsFailWhenTheDatabaseIsClosed) {
  TempDataFolder data;
  auto runtime = std::make_shared<FakeRuntime>();
  DatabaseRun run(runtime);
  std::vector<Alert> alerts;
  EXPECT_FALSE(run.db().QueryActiveAlerts(alerts).success);
  EXPECT_FALSE(run.db().UpsertDecisionAlert(MakeAlert("x", 1)).success);
  EXPECT_FALSE(run.db().ResolveDecisionAlert("x", "", "", 0, 0.0, "").success);
  EXPECT_FALSE(run.db().UpdateAlertStatus("x", "acknowledged").success);
}

}  // namespace
