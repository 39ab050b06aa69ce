/*
 * Checks the rows that SaveSoftwareChange and SavePerformanceDegradation write, by reading them
 * back with SQL. Each test builds a DatabaseRun on the fixture's fake runtime, opens it, saves
 * through run.db() and compares the rows as text. A software change is keyed by the id the caller
 * passes, whereas a degradation gets a new id and the fake clock's time at each save.
 */
#include <gtest/gtest.h>

#include "tests/database/database_rig.h"

namespace Brenmoor::Database {
namespace {

using brenmoor::platform::FakeRuntime;
using Rows = std::vector<std::vector<std::string>>;

class SoftwareChangeRowsTest : public ::testing::Test {
 protected:
  // As a fixture member it is created before the test body and destroyed after it, so it outlives
  // the DatabaseRun, which is a local of the body.
  brenmoor::testing::TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

TEST_F(SoftwareChangeRowsTest, ChangeRowsKeepTheirTextsAndSizeInMebibytes) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  struct Case {
    const char* id;
    std::int64_t size;
    const char* size_mb;
  };
  // Bytes are divided by 1048576, so 52428800 gives 50.0. A negative size is kept with its sign
  // and not raised to zero.
  const Case cases[] = {{"a1", 52428800, "50.0"}, {"a2", 0, "0.0"}, {"a3", -1048576, "-1.0"}};
  for (const auto& c : cases) {
    const DbResult result =
        run.db().SaveSoftwareChange(c.id, 1700000000, "install", "It's \"quoted\"; DROP TABLE x;--", "", "1.0",
                                    "O'Brien", c.size, "/opt/it's");
    EXPECT_TRUE(result.success) << result.error;
    // The save reports success but no row count, so callers must not take 0 as a sign that nothing
    // was written.
    EXPECT_EQ(result.rows_affected, 0);
    EXPECT_EQ(run.Rows(std::string("SELECT size_mb FROM software_changes WHERE change_id = '") + c.id + "'"),
              (Rows{{c.size_mb}}));
  }
  EXPECT_EQ(run.Rows("SELECT timestamp, change_type, software_name, version_before, version_after, publisher, "
                     "install_location FROM software_changes WHERE change_id = 'a1'"),
            (Rows{{"1700000000", "install", "It's \"quoted\"; DROP TABLE x;--", "", "1.0", "O'Brien", "/opt/it's"}}));

  // Saving under a known id replaces the row: the count stays 1, and MAX over that single row
  // simply returns its new values.
  ASSERT_TRUE(run.db().SaveSoftwareChange("a1", 1700000001, "update", "Other", "1.0", "2.0", "P", 0, "").success);
  EXPECT_EQ(run.Rows("SELECT COUNT(*), MAX(software_name), MAX(change_type) FROM software_changes "
                     "WHERE change_id = 'a1'"),
            (Rows{{"1", "Other", "update"}}));
}

TEST_F(SoftwareChangeRowsTest, FailuresAreReportedAsFailures) {
  brenmoor::testing::DatabaseRun run(runtime_);
  const DbResult closed = run.db().SaveSoftwareChange("x", 1, "install", "n", "", "1", "p", 0, "");
  EXPECT_FALSE(closed.success);
  EXPECT_FALSE(run.db().SavePerformanceDegradation("x", 0, 1, 0, 99).success);
  run.Open();
  // The database is open now, but a CHECK constraint of the table does not take "reinstall". The
  // error has to carry both the fixed prefix and SQLite's own text.
  const DbResult refused = run.db().SaveSoftwareChange("x", 1, "reinstall", "n", "", "1", "p", 0, "");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error.rfind("Failed to save software change: ", 0), 0u) << refused.error;
  EXPECT_NE(refused.error.find("CHECK"), std::string::npos) << refused.error;
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM software_changes"), (Rows{{"0"}}));
}

TEST_F(SoftwareChangeRowsTest, EveryDegradationSaveAddsARow) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  runtime_->SetSystemNow(brenmoor::platform::SystemTime(std::chrono::seconds(1700000000)));
  // The arguments after the id are the CPU, memory and disk impact and the overall score. Network
  // impact 0.0, confidence 0.85 and resolved 0 are filled in without the caller.
  ASSERT_TRUE(run.db().SavePerformanceDegradation("c'1", 0.0, 32.0, 0.0, 68.0).success);
  runtime_->Advance(std::chrono::seconds(7));
  ASSERT_TRUE(run.db().SavePerformanceDegradation("c'1", 0.0, 10.0, 0.0, 90.0).success);
  const Rows rows = run.Rows(
      "SELECT change_id, detection_timestamp, cpu_impact, memory_impact, disk_impact, network_impact, "
      "overall_score, confidence_level, resolved, length(degradation_id) FROM performance_degradation_events "
      "ORDER BY detection_timestamp");
  EXPECT_EQ(rows, (Rows{{"c'1", "1700000000", "0.0", "32.0", "0.0", "0.0", "68.0", "0.85", "0", "32"},
                        {"c'1", "1700000007", "0.0", "10.0", "0.0", "0.0", "90.0", "0.85", "0", "32"}}));
  // Both saves carry the same change id, yet each one gets its own 32-character degradation id.
  EXPECT_EQ(run.Rows("SELECT COUNT(DISTINCT degradation_id) FROM performance_degradation_events"), (Rows{{"2"}}));
}

}  // namespace
}  // namespace Brenmoor::Database
