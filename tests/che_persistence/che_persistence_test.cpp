/*
 * Exercises what the learning engine keeps in SQLite: the functions that write and load its rows,
 * the restore that turns stored rows back into learned state, and the retention that trims old
 * ones. Most tests plant rows with plain SQL or write them through the code under test, then
 * compare what the tables or the loaders give back. Work handed to the write queue runs later on
 * the writer, so its test drains the queue before looking. The timer tests need no database; they
 * move a fake clock by hand and wait for the timer thread to react.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_learning_restore.h"
#include "Core/che/che_learning_rows.h"
#include "Core/che/che_retention_timer.h"
#include "Core/database/che_support_rows.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/support/eventually.h"

namespace Brenmoor::CHE {
namespace {

using Database::CheCloudStatsRow;
using Database::DbOperationsHandler;
using Database::SeasonalBaselineRow;
using Database::SQLiteManager;

// --- Seasonal baselines and cloud counters -----------------------------------

TEST_F(PersistenceTest, SeasonalBaselineUpsertReplacesTheRowOfItsKey) {
  // The vector starts with a stale row to show that loading replaces its content. A loader that
  // appended would leave "stale" in the result of an empty table.
  std::vector<SeasonalBaselineRow> rows{SeasonalBaselineRow{"stale", 1, 1, 1, 1, 1}};
  auto empty = Database::LoadSeasonalBaselines(*facade_, rows);
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.rows_affected, 0);
  EXPECT_TRUE(rows.empty());

  SeasonalBaselineRow row{"CPU", 7, 2, 55.5, 10, 0};
  EXPECT_EQ(Database::UpsertSeasonalBaseline(*facade_, row).rows_affected, 1);
  // Component, hour and band stay the same, so the second write has to replace the first row.
  // Together with the GPU row below that leaves two rows, not three.
  row.mean_temp = 60.25;
  row.sample_count = 11;
  EXPECT_TRUE(Database::UpsertSeasonalBaseline(*facade_, row).success);
  // The apostrophe would end an SQL literal early if the name were pasted in unescaped. Hour and
  // band equal those of the CPU row, so the component has to be part of the key.
  EXPECT_TRUE(Database::UpsertSeasonalBaseline(*facade_, SeasonalBaselineRow{"GPU's", 7, 2, 70, 3, 0}).success);

  auto loaded = Database::LoadSeasonalBaselines(*facade_, rows);
  EXPECT_EQ(loaded.rows_affected, 2);
  ASSERT_EQ(rows.size(), 2u);
  // The loader's row order is not relied on.
  const SeasonalBaselineRow& cpu = rows[0].component_type == "CPU" ? rows[0] : rows[1];
  EXPECT_EQ(cpu.hour_of_day, 7);
  EXPECT_EQ(cpu.load_band, 2);
  EXPECT_DOUBLE_EQ(cpu.mean_temp, 60.25);
  EXPECT_EQ(cpu.sample_count, 11);
  // The row was passed in with last_updated 0, so a recent Unix time here shows that the write
  // sets the stamp itself.
  EXPECT_GT(cpu.last_updated, 1600000000);
}

TEST_F(PersistenceTest, CloudStatsRowIsLoadedOrRecreated) {
  CheCloudStatsRow stats;
  auto fresh = Database::LoadCheCloudStats(*facade_, stats);
  EXPECT_TRUE(fresh.success);
  // The error field carries a status word on success too: "loaded" for a row that was there,
  // "initialized" for one just created. A caller has to test success and not whether error is
  // empty.
  EXPECT_EQ(fresh.error, "loaded");
  EXPECT_EQ(stats.advice_success, 0);
  EXPECT_GT(stats.updated_at, 1600000000);

  Exec("DELETE FROM che_cloud_stats");
  // The 9 is a leftover from an earlier use of the struct. Recreating the row must reset it, or
  // the caller would go on with counts the table does not hold.
  stats.advice_failure = 9;
  auto recreated = Database::LoadCheCloudStats(*facade_, stats);
  EXPECT_EQ(recreated.error, "initialized");
  EXPECT_EQ(stats.advice_failure, 0);
  EXPECT_EQ(stats.updated_at, 0);
  EXPECT_EQ(Database::LoadCheCloudStats(*facade_, stats).error, "loaded");
}

TEST_F(PersistenceTest, CloudIncrementsAddUpAndIgnoreNonPositiveAmounts) {
  // With the row gone, the first increment has to create it and not just update it.
  Exec("DELETE FROM che_cloud_stats");
  EXPECT_EQ(Database::UpsertCheCloudStatsIncrement(*facade_, true, 250, false).error, "ok");
  EXPECT_EQ(Rows("SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms FROM che_cloud_stats"),
            (std::vector<std::vector<std::string>>{{"1", "0", "0", "250"}}));
  // A bad amount is ignored by itself while the event still counts: the -5 ms leave the total at
  // 250, but the failure and the cache hit are added. In the same way both rollup calls count as a
  // flush, with 3 + 0 states and 0 + 10 samples.
  Database::UpsertCheCloudStatsIncrement(*facade_, false, -5, true);
  Database::UpsertCheRollupIncrement(*facade_, 3, 0);
  Database::UpsertCheRollupIncrement(*facade_, -1, 10);

  CheCloudStatsRow stats;
  Database::LoadCheCloudStats(*facade_, stats);
  EXPECT_EQ(stats.advice_success, 1);
  EXPECT_EQ(stats.advice_failure, 1);
  EXPECT_EQ(stats.advice_cache_hits, 1);
  EXPECT_EQ(stats.advice_total_ms, 250);
  EXPECT_EQ(stats.rollup_flushes, 2);
  EXPECT_EQ(stats.rollup_states, 3);
  EXPECT_EQ(stats.rollup_samples, 10);
}

// --- Learned-state rows ---------------------------------------------------------

TEST(LearnedBaselineRows, ConfidenceAndRangeText) {
  // The confidence grows as count / 1000 up to 1.0 and then steps down to 0.9 from 1001 on, so
  // more samples do not always mean a higher value.
  EXPECT_EQ(LearnedBaselineConfidence(500), 0.5);
  EXPECT_EQ(LearnedBaselineConfidence(1000), 1.0);
  EXPECT_EQ(LearnedBaselineConfidence(1001), 0.9);
  const double max = std::numeric_limits<double>::max();
  // Numbers are written with six significant digits: 45.123456 becomes 45.1235. The largest double
  // is rounded down to 1.79769e+308, which still fits a double when it is read back.
  EXPECT_EQ(BaselineRangeJson(45.123456, 2.5, max, -max),
            "{\"mean\":45.1235,\"std\":2.5,\"min\":1.79769e+308,\"max\":-1.79769e+308}");
  // NaN and infinity become 0 because ParseRangeJson refuses a text that contains them, and the
  // whole row would be lost on restore.
  EXPECT_EQ(BaselineRangeJson(std::nan(""), std::numeric_limits<double>::infinity(), 1, 2),
            "{\"mean\":0,\"std\":0,\"min\":1,\"max\":2}");
}

TEST_F(PersistenceTest, LearnedBaselineRowKeepsQuotesAndReplacesItsKey) {
  LearnedBaselineRow row{"CPU_it's", "GAMING", 1000, 50, 4, 10, 90};
  ASSERT_TRUE(WriteLearnedBaselineRow(db(), row));
  // The second write has the same component and context, so one row remains. The count of 1001
  // also moves the stored confidence from 1.0 to 0.9.
  row.count = 1001;
  ASSERT_TRUE(WriteLearnedBaselineRow(db(), row));
  EXPECT_EQ(Rows("SELECT machine_id, context_hash, component_type, samples_collected, confidence_score, "
                 "cpu_range_json FROM che_learned_baselines"),
            (std::vector<std::vector<std::string>>{
                {"local", "GAMING", "CPU_it's", "1001", "0.9", "{\"mean\":50,\"std\":4,\"min\":10,\"max\":90}"}}));
}

TEST_F(PersistenceTest, ProgressRowHoldsTheTotalAgainstThePhaseTarget) {
  // The percentage is the total against the target, 2600 / 5000 = 52.0. It is not capped: 30000 /
  // 20000 is stored as 150.0.
  ASSERT_TRUE(WriteLearningProgressRow(db(), LearningProgressRow{2, "Behavior Profiling", 2600, 5000, 1100}));
  ASSERT_TRUE(WriteLearningProgressRow(db(), LearningProgressRow{4, "Continuous Refinement", 30000, 20000, 0}));
  EXPECT_EQ(Rows("SELECT phase_number, phase_name, samples_collected, samples_required, progress_percentage, "
                 "last_lstm_training_sample, started_at = updated_at FROM che_learning_progress ORDER BY "
                 "phase_number"),
            (std::vector<std::vector<std::string>>{{"2", "Behavior Profiling", "2600", "5000", "52.0", "1100", "1"},
                                                   {"4", "Continuous Refinement", "30000", "20000", "150.0", "0",
                                                    "1"}}));
}

TEST_F(PersistenceTest, TwoStepWriteLandsBehindWhatWasQueuedBeforeIt) {
  std::vector<std::string> order;
  std::mutex order_lock;
  auto note = [&](const std::string& what) {
    std::lock_guard hold(order_lock);
    order.push_back(what);
  };
  // The writer waits until everything is queued, so the order is the queue's.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  facade_->QueueWriteOperation([released] { released.wait(); }, "test");
  // The first step runs on the writer and returns the second, which is then queued at the end.
  // "queued between" is already waiting by that time and so runs before the write. Building at
  // once on the calling thread and queueing the write straight away would give build, write,
  // queued between.
  ASSERT_TRUE(QueueTwoStepWrite(*facade_, [&] {
    note("build");
    return [&](SQLiteManager& manager) {
      note("write");
      WriteStateHistoryRow(manager, "GAMING", 0.75);
    };
  }));
  facade_->QueueWriteOperation([&] { note("queued between"); }, "test");
  // Queueing still succeeds, since the exception comes later on the writer. It must not end the
  // writer, or the drain below would fail.
  ASSERT_TRUE(QueueTwoStepWrite(*facade_, []() -> std::function<void(SQLiteManager&)> {
    throw std::runtime_error("nothing to save");
  }));
  release.set_value();
  ASSERT_TRUE(queue_->WaitForDrain(5000));
  // Nothing is left running after the drain, so the vector can be read without its lock.
  EXPECT_EQ(order, (std::vector<std::string>{"build", "queued between", "write"}));
  EXPECT_EQ(One("SELECT detected_state || ' ' || confidence FROM che_state_history"), "GAMING 0.75");
}

// --- Restore -------------------------------------------------------------------

TEST(RangeText, ReadsNumbersAndRefusesGarbage) {
  // The space after "std": belongs to the test: the reader has to accept it although
  // BaselineRangeJson writes none.
  auto full = ParseRangeJson("{\"mean\":45.5,\"std\": 2,\"min\":-1.79769e+308,\"max\":90}");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->mean, 45.5);
  EXPECT_EQ(full->stdDev, 2);
  EXPECT_EQ(full->minValue, -1.79769e+308);
  EXPECT_EQ(full->maxValue, 90);

  // Missing limits read as 0 and do not make the text invalid.
  auto partial = ParseRangeJson("{\"mean\":3,\"std\":1}");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->minValue, 0);
  EXPECT_EQ(partial->maxValue, 0);

  // One unreadable number refuses the whole text. 1e999 looks like a number but does not fit a
  // double.
  for (const char* bad : {"{\"mean\":abc}", "{\"mean\":1e999}", "{\"std\":nan}", "{\"max\":inf}"}) {
    EXPECT_FALSE(ParseRangeJson(bad)) << bad;
  }
}

TEST_F(PersistenceTest, BadBaselineRowsAreSkippedAndTheRestRestored) {
  // The first row is good and the second has an unreadable mean, which counts as skipped. The
  // third comes from another machine_id and is restored all the same, with its missing limits as
  // 0. The fourth has no range at all and is neither restored nor counted as skipped.
  Exec("INSERT INTO che_learned_baselines (machine_id, context_hash, component_type, cpu_range_json, "
       "samples_collected) VALUES "
       "('local', 'GAMING', 'CPU_temperature', '{\"mean\":55,\"std\":3,\"min\":40,\"max\":70}', 120),"
       "('local', 'IDLE', 'CPU_temperature', '{\"mean\":oops}', 50),"
       "('other', 'IDLE', 'GPU_temperature', '{\"mean\":40,\"std\":2}', 31),"
       "('local', 'IDLE', 'Disk_read_rate', NULL, 10)");
  StoredBaselines stored = LoadStoredBaselines(db());
  EXPECT_EQ(stored.skipped, 1);
  ASSERT_EQ(stored.rows.size(), 2u);
  // The key joins component and context, the same form the engine uses to look up learned
  // baselines.
  EXPECT_EQ(stored.rows[0].key, "CPU_temperature_GAMING");
  EXPECT_EQ(stored.rows[0].count, 120);
  EXPECT_EQ(stored.rows[0].range.stdDev, 3);
  EXPECT_EQ(stored.rows[1].key, "GPU_temperature_IDLE");
  EXPECT_EQ(stored.rows[1].range.maxValue, 0);
}

TEST_F(PersistenceTest, ProgressRestoreTakesTheNewestValidPhase) {
  EXPECT_FALSE(LoadStoredProgress(db()));
  // Phases 9 and -1 have the newest time but are out of range, so they must not win. Phases 2 and
  // 3 share the next newest time, and 3 is expected.
  Exec("INSERT INTO che_learning_progress (phase_number, phase_name, samples_collected, samples_required, "
       "updated_at, last_lstm_training_sample) VALUES "
       "(1, 'Pattern Discovery', 900, 2000, '2026-01-01 10:00:00', 0),"
       "(2, 'Behavior Profiling', 6000000000, 5000, '2026-01-02 10:00:00', NULL),"
       "(3, 'Deep Learning', 7000, 10000, '2026-01-02 10:00:00', 6600),"
       "(9, 'Bogus', 1, 1, '2026-02-01 10:00:00', 0),"
       "(-1, 'Bogus', 1, 1, '2026-02-01 10:00:00', 0)");
  auto progress = LoadStoredProgress(db());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->phase, 3);
  EXPECT_EQ(progress->totalSamples, 7000);
  EXPECT_EQ(progress->lastLstmTrainingSample, 6600);

  // Now phase 2 wins over the older phase 1. Its NULL training sample comes back as no value,
  // which a caller can tell apart from a stored 0.
  Exec("DELETE FROM che_learning_progress WHERE phase_number = 3");
  progress = LoadStoredProgress(db());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->phase, 2);
  EXPECT_EQ(progress->totalSamples, 6000000000LL);  // beyond 32 bits
  EXPECT_FALSE(progress->lastLstmTrainingSample);
}

TEST_F(PersistenceTest, RetentionIsDueOnAnEmptyHistoryAndAfterADay) {
  const std::int64_t now = 1'800'000'000;
  EXPECT_TRUE(RetentionDue(db(), now));
  // The row is one hour old at now, so nothing is due. At now + 86400 it is 3600 + 86400 = 90000
  // seconds old, more than a day.
  Exec("INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES (" + std::to_string(now - 3600) +
       ", 'IDLE', 0.5)");
  EXPECT_FALSE(RetentionDue(db(), now));
  EXPECT_TRUE(RetentionDue(db(), now + 86400));
  // Times past 2038 do not wrap around.
  Exec("DELETE FROM che_state_history");
  Exec("INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES (3000000000, 'IDLE', 0.5)");
  EXPECT_FALSE(RetentionDue(db(), 3'000'003'600LL));
  EXPECT_TRUE(RetentionDue(db(), 3'000'086'401LL));
}

TEST_F(PersistenceTest, RetentionKeepsConfirmedAnomaliesTrustedSignaturesAndRecentPipelineRows) {
  // Row a is as old as b but confirmed, so it stays; b has no feedback and goes; c is a day old
  // and stays.
  Exec("INSERT INTO che_anomaly_memory (timestamp, component_type, component_id, anomaly_type, user_feedback) VALUES "
       "(strftime('%s','now','-200 days'), 'CPU', 'a', 'x', 'confirmed'),"
       "(strftime('%s','now','-200 days'), 'CPU', 'b', 'x', NULL),"
       "(strftime('%s','now','-1 days'), 'CPU', 'c', 'x', NULL)");
  // Age and low trust have to come together for a signature to be deleted: 0.9 saves the old one,
  // and a recent last_seen saves the new one in spite of its 0.5.
  Exec("INSERT INTO che_behavioral_signatures (machine_id, process_name, trust_score, last_seen) VALUES "
       "('local', 'old_trusted', 0.9, strftime('%s','now','-90 days')),"
       "('local', 'old_untrusted', 0.5, strftime('%s','now','-90 days')),"
       "('local', 'new_untrusted', 0.5, strftime('%s','now'))");
  Exec("INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES "
       "(strftime('%s','now','-31 days'), 'IDLE', 1), (strftime('%s','now'), 'GAMING', 1)");
  Exec("INSERT INTO che_alert_pipeline (timestamp, anomaly_id) VALUES "
       "(strftime('%s','now','-6 hours'), 'six'), (strftime('%s','now','-1 hours'), 'one')");

  // With 0 as the second argument the alert pipeline is left untouched. The later call with 5
  // keeps five hours of it, so the row of six hours goes and the one of an hour stays.
  RunRetention(db(), 0);
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_alert_pipeline"), "2");
  EXPECT_EQ(One("SELECT group_concat(component_id) FROM (SELECT component_id FROM che_anomaly_memory ORDER BY 1)"),
            "a,c");
  EXPECT_EQ(One("SELECT group_concat(process_name) FROM (SELECT process_name FROM che_behavioral_signatures ORDER BY "
                "1)"),
            "new_untrusted,old_trusted");
  EXPECT_EQ(One("SELECT group_concat(detected_state) FROM che_state_history"), "GAMING");

  RunRetention(db(), 5);
  EXPECT_EQ(One("SELECT group_concat(anomaly_id) FROM che_alert_pipeline"), "one");
}

TEST_F(PersistenceTest, RetentionKeepsTheHundredBestPatterns) {
  // The scores rise with i, so of 120 patterns the 20 weakest, p0 to p19, have to go. p0 and p19
  // are the two ends of that range.
  for (int i = 0; i < 120; ++i) {
    Exec("INSERT INTO che_temporal_patterns (pattern_id, confidence_score) VALUES ('p" + std::to_string(i) + "', " +
         std::to_string(i / 120.0) + ")");
  }
  RunRetention(db(), 0);
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_temporal_patterns"), "100");
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_temporal_patterns WHERE pattern_id IN ('p0', 'p19')"), "0");
}

// Feedback rows are kept 90 days, and at most the newest 10000 of them.
TEST_F(PersistenceTest, RetentionKeepsNinetyDaysOfFeedbackAndAtMostTenThousandRows) {
  Exec("INSERT INTO feedback_learning (feedback_id, alert_id, timestamp) VALUES "
       "('FB-old', 'a', strftime('%s','now','-91 days')), ('FB-recent', 'b', strftime('%s','now','-89 days'))");
  // This row has an outcome_id and no feedback_id. The age limit applies to it too, and COALESCE
  // in the query would show it if it were left behind.
  Exec("INSERT INTO feedback_learning (outcome_id, timestamp) VALUES ('LO-old', strftime('%s','now','-200 days'))");
  RunRetention(db(), 0);
  EXPECT_EQ(One("SELECT group_concat(COALESCE(feedback_id, outcome_id)) FROM feedback_learning"), "FB-recent");

  // Adds 10005 rows one second apart, the last one stamped now. With FB-recent there are 10006,
  // six too many: FB-recent is the oldest and goes, then FB1 to FB5. Of the three names checked
  // below FB10005 alone is left, hence the 1.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
       "INSERT INTO feedback_learning (feedback_id, timestamp) SELECT 'FB' || i, strftime('%s','now') - 10005 + i "
       "FROM n");
  RunRetention(db(), 0);
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning"), "10000");
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning WHERE feedback_id IN ('FB-recent', 'FB5', 'FB10005')"), "1");
}

// --- The daily retention timer -------------------------------------------------

TEST(RetentionTimer, RunsOncePerDayUntilStopped) {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  std::atomic<int> runs{0};
  RetentionTimer timer;
  timer.Start(runtime, [&] { ++runs; });
  timer.Start(runtime, [&] { runs += 100; });  // already running: ignored
  // The clock may be moved once the timer thread is waiting. If it advanced earlier, the thread
  // would start its 24 hours from the later time and the expected run would not come.
  ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
  runtime->Advance(std::chrono::hours(23));
  EXPECT_EQ(runs.load(), 0);
  // 23 + 1 hours complete the first day. The callback runs on the timer's own thread, so the
  // result is polled for.
  runtime->Advance(std::chrono::hours(1));
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
  runtime->Advance(std::chrono::hours(24));
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return runs.load() == 2; }));
  timer.Stop();
  EXPECT_EQ(runtime->RunningThreads(), 0);
  // A single name in the list shows that the second Start created no thread; its callback would
  // also have added 100 to the count.
  EXPECT_EQ(runtime->StartedThreads(), (std::vector<std::string>{"che-retention"}));
}

TEST(RetentionTimer, AFailingRunDoesNotEndTheTimer) {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  std::atomic<int> runs{0};
  RetentionTimer timer;
  timer.Start(runtime, [&] {
    ++runs;
    throw std::runtime_error("database gone");
  });
  // On the second day the wait for a blocked thread succeeds if the timer went back to waiting
  // after the exception.
  for (int day = 1; day <= 2; ++day) {
    ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
    runtime->Advance(std::chrono::hours(24));
    ASSERT_TRUE(brenmoor::testing::Eventually([&] { return runs.load() == day; }));
  }
  // The exception was caught inside the timer and did not leave its thread function.
  EXPECT_TRUE(runtime->Escapes().empty());
}

}  // namespace
}  // namespace Brenmoor::CHE
