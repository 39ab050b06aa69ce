/*
 * Drives the database facade against a real database file in a temporary data folder, with a fake
 * clock. A test builds a DatabaseRun, calls Open for the connection and the tables, works through
 * the facade, then reads the rows back as text. Direct calls have done their work on return.
 * Queued ones are only accepted at that point, so a test must drain the queue or shut the run down
 * before it looks for their rows. The connection is process-wide, so a second run is built only
 * after the first has ended.
 */
#include "Core/database/db_operations_handler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "tests/database/database_rig.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::Database::DbOperationsHandler;
using Brenmoor::Database::DbResult;
using Brenmoor::Database::DiskSmartData;
using Brenmoor::Database::SqlValue;
using brenmoor::platform::FakeRuntime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;

class DbOperationsHandlerTest : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for each test. A run is a local of the test body, so it has
  // shut down before this folder is destroyed.
  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

// Every operation a closed facade must refuse, with the code that says why.
TEST_F(DbOperationsHandlerTest, ClosedFacadeRefusesEveryOperationWithItsCode) {
  // Each call takes the facade as an argument, so one table serves both closed states: never
  // opened, and shut down.
  struct Case {
    const char* name;
    std::function<DbResult(DbOperationsHandler&)> call;
  };
  const Case cases[] = {
      {"ExecuteSQL", [](DbOperationsHandler& db) { return db.ExecuteSQL("SELECT 1"); }},
      {"QueryRows",
       [](DbOperationsHandler& db) {
         std::vector<std::vector<std::string>> rows;
         return db.QueryRows("SELECT 1", rows);
       }},
      {"QuerySingleInt",
       [](DbOperationsHandler& db) {
         int value = 0;
         return db.QuerySingleInt("SELECT 1", value);
       }},
      {"ExecuteQueuedSQL", [](DbOperationsHandler& db) { return db.ExecuteQueuedSQL("DELETE FROM nothing"); }},
      {"ExecuteQueuedStatement",
       [](DbOperationsHandler& db) { return db.ExecuteQueuedStatement("DELETE FROM nothing WHERE x = ?", {1.5}); }},
      {"StoreSmartData", [](DbOperationsHandler& db) {
         // One disk is given because an empty list has nothing to store and succeeds on an open
         // facade.
         DiskSmartData disk;
         disk.drive_letter = "C:";
         return db.StoreSmartData({disk});
       }},
      {"RecalculateBaselines", [](DbOperationsHandler& db) { return db.RecalculateBaselines(); }},
      {"CleanOldData", [](DbOperationsHandler& db) { return db.CleanOldData(0); }},
      {"AggregateMinuteData", [](DbOperationsHandler& db) { return db.AggregateMinuteData(); }},
      {"AggregateToDaily", [](DbOperationsHandler& db) { return db.AggregateToDaily(); }},
  };

  // Constructing the run makes the writer and the facade but does not initialize them, so the
  // first pass meets a facade that was never opened.
  DatabaseRun run(runtime_);
  for (const Case& c : cases) {
    const DbResult result = c.call(run.db());
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.error_code, -101) << c.name;
    EXPECT_EQ(result.error, "Database not initialized") << c.name;
  }
  // Opening and shutting down leads to the second closed state, which has its own code: -100 after
  // a shutdown, against -101 before the first open.
  run.Open();
  ASSERT_TRUE(run.db().Shutdown().success);
  for (const Case& c : cases) {
    const DbResult result = c.call(run.db());
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.error_code, -100) << c.name;
  }
  // A repeated shutdown is reported rather than repeated. The destructor of the run calls it once
  // more and ignores the result.
  EXPECT_EQ(run.db().Shutdown().error, "Not initialized");
}

// Run half a minute past midnight, the roll-up takes exactly the previous UTC
// day: the hours of the day before and of today stay out, and so does a
// metric with no samples.
TEST_F(DbOperationsHandlerTest, DailyRollUpWeighsThePreviousDaysHoursBySampleCount) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kToday = 20000 * kDay;  // 2024-10-04 00:00 UTC
  // The clock then reads 1728000030, so the day to roll up starts at 1727913600 and ends just
  // before 1728000000.
  runtime_->SetSystemNow(brenmoor::platform::SystemTime(std::chrono::seconds(kToday + 30)));
  DatabaseRun run(runtime_);
  run.Open();
  // Inserts one hourly row through QueryRows, which binds values and runs at once; RETURNING 1
  // gives the insert a result row, which is dropped. A failed ASSERT leaves only this lambda: the
  // test is marked as failed but goes on.
  const auto hour = [&run](std::int64_t at, const char* metric, double min, double max, double avg, double p50,
                           double p95, double sd, int count) {
    std::vector<std::vector<std::string>> none;
    ASSERT_TRUE(run.db()
                    .QueryRows("INSERT INTO telemetry_hourly (hour_timestamp, component_type, component_id, metric_name, "
                               "min_value, max_value, avg_value, p50_value, p95_value, std_dev, sample_count) "
                               "VALUES (?, 'CPU', '0', ?, ?, ?, ?, ?, ?, ?, ?) RETURNING 1",
                               {at, std::string(metric), min, max, avg, p50, p95, sd, std::int64_t{count}}, none)
                    .success);
  };
  // This hour starts on the first second of the day, so the lower bound must be inclusive; the row
  // at kToday below needs the upper bound to be exclusive.
  hour(kToday - kDay, "usage", 10, 50, 20, 18, 40, 3, 60);
  hour(kToday - kDay + 3600, "usage", 5, 90, 40, 38, 80, 4, 20);
  hour(kToday - 2 * kDay, "usage", 0, 100, 99, 99, 99, 9, 500);  // the day before: out
  hour(kToday, "usage", 0, 100, 1, 1, 1, 9, 500);                // today: out
  hour(kToday - kDay, "idle", 0, 0, 0, 0, 0, 0, 0);             // no samples: no row

  const DbResult result = run.db().AggregateToDaily();
  ASSERT_TRUE(result.success) << result.error;
  // Two hours of one metric make one daily row.
  EXPECT_EQ(result.rows_affected, 1);

  // Weighted mean (20*60 + 40*20) / 80 = 25; the spread is
  // sqrt(((9 + 25) + (16 + 225)) / 2) = sqrt(137.5).
  std::vector<std::vector<std::string>> rows;
  // The spread is compared inside SQLite and comes back as 1 when equal, so the test does not
  // depend on how a long fraction is printed as text.
  ASSERT_TRUE(run.db()
                  .QueryRows("SELECT date_timestamp, metric_name, min_value, max_value, avg_value, p50_value, p95_value, "
                             "sample_count, std_dev = sqrt(137.5) FROM telemetry_daily",
                             rows)
                  .success);
  // Minimum and maximum span both hours (5 and 90). The p50 of 28 is the plain mean of 18 and 38,
  // where weighting by samples would give 23, and the p95 of 80 is the larger of 40 and 80.
  const std::vector<std::vector<std::string>> expected = {
      {std::to_string(kToday - kDay), "usage", "5.0", "90.0", "25.0", "28.0", "80.0", "80", "1"}};
  EXPECT_EQ(rows, expected);

  // A second run of the same day replaces its row instead of adding one.
  ASSERT_TRUE(run.db().AggregateToDaily().success);
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM telemetry_daily"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// The fake clock is not moved, so the four accepted jobs are still waiting when Shutdown is
// called. Reading them in a second run shows that the shutdown ran them, in the order they were
// queued, and that they reached the file.
TEST_F(DbOperationsHandlerTest, QueuedWritesBindTheirValuesAndRunBeforeShutdownEnds) {
  std::shared_ptr<FakeRuntime> runtime = runtime_;
  {
    // The writer never gets past its start delay: only the stop runs its jobs.
    DatabaseRun run(runtime, 1h);
    run.Open();
    // Made directly on the connection, not queued, so the table exists before any of the waiting
    // inserts runs.
    ASSERT_TRUE(run.manager().ExecuteSQL("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT, amount REAL)"));
    // Success here means that the write was accepted, not that it has run.
    EXPECT_TRUE(run.db().ExecuteQueuedSQL("INSERT INTO notes (text) VALUES ('plain')").success);
    // The quote and the DROP TABLE are part of a bound value, so they must come back as plain text
    // from a table that still exists.
    EXPECT_TRUE(run.db()
                    .ExecuteQueuedStatement("INSERT INTO notes (text, amount) VALUES (?, ?)",
                                            {std::string("O'Brien'); DROP TABLE notes; --"), 2.5})
                    .success);
    // An empty SqlValue is bound as NULL and reads back as an empty string; the integer 7 goes
    // into a REAL column and reads back as 7.0.
    EXPECT_TRUE(run.db().ExecuteQueuedStatement("INSERT INTO notes (text, amount) VALUES (?, ?)",
                                                {SqlValue{}, std::int64_t{7}})
                    .success);
    EXPECT_TRUE(run.db().QueueWriteOperation(
        [&run] { run.manager().ExecuteSQL("INSERT INTO notes (text) VALUES ('job')"); }, "Test"));
    ASSERT_TRUE(run.db().Shutdown().success);
    // Both ways into the queue are closed after a shutdown, so no 'late' row may turn up below.
    EXPECT_FALSE(run.db().ExecuteQueuedSQL("INSERT INTO notes (text) VALUES ('late')").success);
    EXPECT_FALSE(run.db().QueueWriteOperation([] {}, "Test"));
  }
  DatabaseRun reopened(runtime);
  reopened.Open();
  const std::vector<std::vector<std::string>> expected = {
      {"plain", ""}, {"O'Brien'); DROP TABLE notes; --", "2.5"}, {"", "7.0"}, {"job", ""}};
  EXPECT_EQ(reopened.Rows("SELECT text, amount FROM notes ORDER BY id"), expected);
}

TEST_F(DbOperationsHandlerTest, SmartRowsAreWrittenOnePerDiskAndAFailedOneDoesNotStopTheRest) {
  DatabaseRun run(runtime_);
  run.Open();
  // The arguments come in the same order as the columns of the SELECT below, drive letter first.
  const auto disk = [](std::string letter, int temperature, int hours, int cycles, int reallocated, int pending,
                       int uncorrectable, int crc) {
    DiskSmartData data;
    data.drive_letter = std::move(letter);
    data.temperature_celsius = temperature;
    data.power_on_hours = hours;
    data.power_cycles = cycles;
    data.reallocated_sectors = reallocated;
    data.pending_sectors = pending;
    data.uncorrectable_errors = uncorrectable;
    data.crc_errors = crc;
    return data;
  };
  const DiskSmartData first = disk("C:", 41, 1200, 300, 0, 0, 0, 1);
  const DiskSmartData duplicate = disk("C:", 99, 1, 1, 1, 1, 1, 1);  // same drive, same second: refused by the table
  const DiskSmartData second = disk("D:", 35, 800, 100, 2, 1, 0, 0);
  const DbResult stored = run.db().StoreSmartData({first, duplicate, second});
  EXPECT_TRUE(stored.success);
  // Counts the disks handed over, not the rows kept: three here, though the table ends with two.
  EXPECT_EQ(stored.rows_affected, 3);
  // The rows are written by the queue, so reading before it is drained could miss some of them.
  ASSERT_TRUE(run.queue().WaitForDrain(10000));

  // C: keeps the values of the first entry (41 degrees, not 99): a duplicate is refused and does
  // not overwrite.
  const std::vector<std::vector<std::string>> expected = {{"C:", "41", "1200", "300", "0", "0", "0", "1"},
                                                          {"D:", "35", "800", "100", "2", "1", "0", "0"}};
  EXPECT_EQ(run.Rows("SELECT drive_letter, temperature_celsius, power_on_hours, power_cycles, reallocated_sectors, "
                     "pending_sectors, uncorrectable_errors, crc_errors FROM smart_data ORDER BY drive_letter"),
            expected);
  EXPECT_TRUE(run.db().StoreSmartData({}).success);
}

TEST_F(DbOperationsHandlerTest, ExecuteSqlReportsTheRowsItChanged) {
  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.db().ExecuteSQL("CREATE TABLE alerts_test (id INTEGER PRIMARY KEY, status TEXT)").success);
  EXPECT_EQ(run.db().ExecuteSQL("INSERT INTO alerts_test (status) VALUES ('active'), ('active'), ('resolved')")
                .rows_affected,
            3);
  struct Case {
    const char* sql;
    int changed;
  };
  // The cases build on each other and must stay in this order: the first update leaves no 'active'
  // row for the second, and 'resolved' stays untouched until the last delete.
  const Case cases[] = {
      {"UPDATE alerts_test SET status = 'suppressed' WHERE status = 'active'", 2},
      {"UPDATE alerts_test SET status = 'suppressed' WHERE status = 'active'", 0},
      {"DELETE FROM alerts_test WHERE id = 999", 0},
      {"CREATE INDEX IF NOT EXISTS alerts_test_status ON alerts_test(status)", 0},
      {"DELETE FROM alerts_test WHERE status = 'resolved'", 1},
  };
  for (const Case& c : cases) {
    const DbResult result = run.db().ExecuteSQL(c.sql);
    EXPECT_TRUE(result.success) << c.sql;
    EXPECT_EQ(result.rows_affected, c.changed) << c.sql;
  }
  const DbResult failed = run.db().ExecuteSQL("UPDATE missing_table SET x = 1");
  EXPECT_FALSE(failed.success);
  // ExecuteSQL gives this fixed text, whereas QueryRows and ExecuteStatementsInTransaction pass on
  // SQLite's own message.
  EXPECT_EQ(failed.error, "SQL execution failed");
}

// Statements written together are in the database together or not at all,
// and the connection is left outside any transaction either way.
TEST_F(DbOperationsHandlerTest, StatementsInATransactionAreCommittedTogetherOrNotAtAll) {
  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.db().ExecuteSQL("CREATE TABLE t (name TEXT PRIMARY KEY, value INTEGER)").success);

  // The first insert is valid by itself, so the empty table afterwards shows that it was rolled
  // back when the second one failed.
  const DbResult failed = run.db().ExecuteStatementsInTransaction({
      {"INSERT INTO t VALUES (?, ?)", {std::string("a"), std::int64_t{1}}},
      {"INSERT INTO t VALUES (?, ?)", {std::string("a"), std::int64_t{2}}},  // the key is taken
  });
  EXPECT_FALSE(failed.success);
  EXPECT_NE(failed.error.find("UNIQUE constraint failed"), std::string::npos) << failed.error;
  EXPECT_TRUE(run.Rows("SELECT name FROM t").empty());

  const DbResult stored = run.db().ExecuteStatementsInTransaction({
      {"INSERT INTO t VALUES (?, ?)", {std::string("a"), std::int64_t{1}}},
      {"INSERT INTO t VALUES (?, ?)", {std::string("b"), 2.5}},
  });
  EXPECT_TRUE(stored.success) << stored.error;
  EXPECT_EQ(run.Rows("SELECT name, value FROM t ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"a", "1"}, {"b", "2.5"}}));
  // A statement outside any transaction is committed at once.
  EXPECT_TRUE(run.db().ExecuteSQL("INSERT INTO t VALUES ('c', 3)").success);
  // SQLite returns 0 here while a transaction is open, so 1 shows that neither the failed batch
  // nor the stored one left its own behind.
  EXPECT_EQ(sqlite3_get_autocommit(run.manager().GetHandle()), 1);
}

TEST_F(DbOperationsHandlerTest, QueriesBindValuesAndReadNullAsEmpty) {
  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.db().ExecuteSQL("CREATE TABLE t (name TEXT, value INTEGER)").success);
  ASSERT_TRUE(run.db().ExecuteSQL("INSERT INTO t VALUES ('a''b', 1), ('c', NULL)").success);

  // The old content shows what happens to the caller's vector: a successful query replaces it
  // instead of appending, and the failed one further down leaves it alone.
  std::vector<std::vector<std::string>> rows = {{"stale"}};
  DbResult result = run.db().QueryRows("SELECT name, value FROM t WHERE name = ? OR value IS NULL ORDER BY name",
                                       {std::string("a'b")}, rows);
  ASSERT_TRUE(result.success);
  // For a query this is the number of rows returned.
  EXPECT_EQ(result.rows_affected, 2);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a'b", "1"}, {"c", ""}}));

  // A value no query here returns, so it shows that the output is left untouched when there is no
  // row.
  int value = 17;
  result = run.db().QuerySingleInt("SELECT value FROM t WHERE name = 'none'", value);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "No rows returned");
  EXPECT_EQ(value, 17);
  ASSERT_TRUE(run.db().QuerySingleInt("SELECT COUNT(*) FROM t", value).success);
  EXPECT_EQ(value, 2);

  // A query that cannot be prepared is a failure, not an empty answer.
  rows = {{"stale"}};
  result = run.db().QueryRows("SELECT name FROM missing_table", rows);
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.error.find("no such table: missing_table"), std::string::npos) << result.error;
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"stale"}}));
  EXPECT_FALSE(run.db().QuerySingleInt("SELECT COUNT(*) FROM missing_table", value).success);
  EXPECT_EQ(value, 2);
}

TEST_F(DbOperationsHandlerTest, SecondInitializeSaysSoAndRecoveryReopensTheDatabase) {
  DatabaseRun run(runtime_);
  run.Open();
  const DbResult again = run.db().Initialize("");
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.error, "Already initialized");

  // Made before the failures, so finding its row at the end shows that recovery reopened the same
  // file and did not start an empty one.
  ASSERT_TRUE(run.db().ExecuteSQL("CREATE TABLE kept (x INTEGER)").success);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(run.db().ExecuteSQL("SELECT * FROM missing").success);
  // The sixth call runs the recovery first, then its own body.
  EXPECT_TRUE(run.db().ExecuteSQL("INSERT INTO kept VALUES (1)").success);
  EXPECT_TRUE(run.db().EmergencyRecovery().success);
  EXPECT_EQ(run.Rows("SELECT x FROM kept"), (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace

namespace {

// A recovery reached from a queued write runs on the writer thread itself:
// it must reopen the database without stopping (and so joining) that thread.
TEST_F(DbOperationsHandlerTest, RecoveryFromAQueuedWriteReopensWithoutStoppingTheWriter) {
  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.db().ExecuteSQL("CREATE TABLE notes (text TEXT)").success);
  // Filled in on the writer thread and read only after WaitForDrain has returned, when the job is
  // over.
  DbResult recovered;
  ASSERT_TRUE(run.db().QueueWriteOperation(
      [&] {
        // Closes the connection beneath the facade, whose own Shutdown is not called, so the
        // writer keeps running.
        run.manager().Shutdown();  // the connection is lost under the writer
        recovered = run.db().EmergencyRecovery();
        // Goes straight to the connection, so the row can only be stored if the recovery has
        // reopened it.
        run.manager().ExecuteSQL("INSERT INTO notes VALUES ('after recovery')");
      },
      "Test"));
  // A second job behind the first shows that the same writer carries on after the recovery.
  ASSERT_TRUE(run.db().ExecuteQueuedSQL("INSERT INTO notes VALUES ('next job')").success);
  ASSERT_TRUE(run.queue().WaitForDrain(10000));

  EXPECT_TRUE(recovered.success) << recovered.error;
  EXPECT_TRUE(run.queue().IsRunning());
  EXPECT_EQ(run.Rows("SELECT text FROM notes"),
            (std::vector<std::vector<std::string>>{{"after recovery"}, {"next job"}}));
}

}  // namespace

namespace {

TEST_F(DbOperationsHandlerTest, NamedFileThatIsNotADatabaseIsReplacedAndTheFacadeOpens) {
  const std::filesystem::path path = data_.program_data() / "elsewhere" / "named.db";
  // 4096 bytes of '#' lack the header that SQLite expects at the start of a database file.
  brenmoor::testing::WriteFile(path, std::string(4096, '#'));
  DatabaseRun run(runtime_);
  const DbResult opened = run.db().Initialize(path.string());
  ASSERT_TRUE(opened.success) << opened.error;
  // The new database takes over the requested path; it is the bad file that gets another name.
  EXPECT_EQ(run.manager().GetDatabasePath(), path.string());
  const std::string moved = run.db().SetAsideFile();
  // Finding the prefix at position 0 means the name starts with it; what follows the underscore is
  // left open.
  EXPECT_EQ(moved.rfind(path.string() + ".corrupted_", 0), 0u) << moved;
  EXPECT_EQ(brenmoor::testing::ReadFile(moved), std::string(4096, '#'));
  EXPECT_TRUE(run.db().ExecuteSQL("CREATE TABLE t (x)").success);
  // The writer must have been started even though opening went through the replacement of the
  // file.
  EXPECT_TRUE(run.queue().IsRunning());
}

}  // namespace
