/*
 * Runs the learning engine on a test database and a fake clock, from saving and restoring learned
 * state to anomaly memory, baseline look-ups, ids and cloud counters. The test peer reaches the
 * engine's private state and takes the mutex that guards a container before touching it. The
 * fixture gives its engines the same database, so a second engine can pick up what a first one
 * stored. Saves of learned state pass through the write queue, so those tests drain it before they
 * read or restore. Expected numbers are worked out by hand and kept small enough to compare
 * exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/che_anomaly_id.h"
#include "Core/che/che_engine.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/support/eventually.h"

namespace Brenmoor::CHE {

// Reaches the engine's learned state the way the worker and the restore do.
class CHEEngineTestPeer {
 public:
  // Keeps a reference, so a peer must not be used after its engine is gone.
  explicit CHEEngineTestPeer(CHEEngine& engine) : engine_(engine) {}

  void UseDatabase(Database::DbOperationsHandler* db) { engine_.db_handler_ = db; }
  void Restore() { engine_.LoadLearningDataFromDatabase(); }
  void SaveProgress() { engine_.SaveLearningProgressToDatabase(); }
  void SaveBaseline(const std::string& name, const CHEEngine::ComponentBaseline& baseline,
                    const std::string& context) {
    engine_.SaveBaselineToDatabase(name, baseline, context);
  }
  // Leaves phase_samples_ alone; the restore works that one out from the phase and the total.
  void SetCounters(int phase, std::int64_t total, std::int64_t lstm) {
    engine_.learning_phase_ = phase;
    engine_.total_samples_ = total;
    engine_.last_lstm_training_sample_ = lstm;
  }
  int Phase() const { return engine_.learning_phase_.load(); }
  std::int64_t Total() const { return engine_.total_samples_.load(); }
  std::int64_t PhaseSamples() const { return engine_.phase_samples_.load(); }
  std::int64_t Lstm() const { return engine_.last_lstm_training_sample_.load(); }
  std::int64_t Anomalies() const { return engine_.anomalies_detected_.load(); }

  // Returns a copy made under the lock, so a test can change it freely and put it back with
  // SetLearned. An absent key gives nullopt and adds no entry.
  std::optional<CHEEngine::ComponentBaseline> Learned(const std::string& key) {
    std::lock_guard hold(engine_.baselines_mutex_);
    auto found = engine_.learned_baselines_.find(key);
    if (found == engine_.learned_baselines_.end()) return std::nullopt;
    return found->second;
  }
  void SetLearned(const std::string& key, const CHEEngine::ComponentBaseline& baseline) {
    std::lock_guard hold(engine_.baselines_mutex_);
    engine_.learned_baselines_[key] = baseline;
  }
  void SetRunning(const std::string& key, const CHEEngine::ComponentBaseline& baseline) {
    std::lock_guard hold(engine_.baselines_mutex_);
    engine_.baselines_[key] = baseline;
  }
  std::size_t RunningCount() {
    std::lock_guard hold(engine_.baselines_mutex_);
    return engine_.baselines_.size();
  }
  void RememberAnomaly(double value, double spread, std::int64_t seconds) {
    std::lock_guard hold(engine_.anomaly_memory_mutex_);
    CHEEngine::AnomalyMemoryEntry entry;
    entry.key = "CPU_temperature";
    entry.value = value;
    entry.std_dev = spread;
    entry.context = "GAMING";
    // Entry times are in units of 100 ns, so one second is 10'000'000 of them.
    entry.time = seconds * 10'000'000;
    entry.component_type = "CPU";
    entry.component_id = "cpu0";
    engine_.anomaly_memory_.push_back(entry);
  }
  void AddProcessSample(const std::string& name, double cpu, brenmoor::platform::SteadyTime time) {
    std::lock_guard hold(engine_.process_samples_mutex_);
    CHEEngine::ProcessSample sample;
    sample.name = name;
    sample.cpu_percent = cpu;
    sample.time = time;
    engine_.process_samples_.push_back(sample);
  }
  std::set<std::string> Known(SystemState state) {
    std::lock_guard hold(engine_.known_processes_mutex_);
    // The index operator adds an empty set for a state without a list, so asking for one gives an
    // empty result and no error.
    return engine_.known_processes_[state];
  }
  std::int64_t KnownExpiry() {
    std::lock_guard hold(engine_.known_processes_mutex_);
    return engine_.known_processes_expiry_;
  }
  // Returned by reference and without a lock because the counters are read one at a time with
  // load().
  const auto& Cloud() const { return engine_.cloud_counters_; }
  void StartRetention() { engine_.StartRetentionTimer(); }
  void StopRetention() { engine_.StopRetentionTimer(); }

 private:
  CHEEngine& engine_;
};

namespace {

using Baseline = CHEEngine::ComponentBaseline;

// Converts to the 100 ns units of the engine's stored times: nanoseconds since the clock's epoch
// divided by 100, with the rest dropped.
std::int64_t Ticks(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

class EngineTest : public PersistenceTest {
 protected:
  // Engines with the same seed produce the same ids, which the id test relies on; the other tests
  // take the default.
  std::unique_ptr<CHEEngine> MakeEngine(std::uint64_t seed = 7) {
    CHEEngineOptions options;
    options.runtime = runtime_;
    options.database = facade_.get();
    options.randomSeed = seed;
    auto engine = std::make_unique<CHEEngine>(options);
    // Puts the handler in directly, so the private save and restore calls find it whatever the
    // constructor did with the options.
    CHEEngineTestPeer(*engine).UseDatabase(facade_.get());
    return engine;
  }

  // A failed ASSERT leaves just this helper. The calling test goes on and will then probably fail
  // at its own checks.
  void Drain() { ASSERT_TRUE(queue_->WaitForDrain(10000)); }

  std::shared_ptr<brenmoor::platform::FakeRuntime> runtime_ = std::make_shared<brenmoor::platform::FakeRuntime>();
};

// --- Running statistics ------------------------------------------------------

TEST(Welford, MatchesHandValues) {
  Baseline baseline;
  // The sum is 40, so the mean is 5. The squared distances are 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 =
  // 32, and the variance divides by one less than the count: 32 / 7.
  for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) CHEEngine::UpdateBaseline(baseline, v, 100);
  EXPECT_EQ(baseline.count, 8);
  EXPECT_DOUBLE_EQ(baseline.mean, 5.0);
  EXPECT_DOUBLE_EQ(baseline.m2, 32.0);
  EXPECT_DOUBLE_EQ(baseline.variance, 32.0 / 7.0);
  EXPECT_DOUBLE_EQ(baseline.std_dev, std::sqrt(32.0 / 7.0));
  EXPECT_EQ(baseline.min_value, 2.0);
  EXPECT_EQ(baseline.max_value, 9.0);

  // With one value the divisor count - 1 would be 0, so the spread has to be set to 0 and not
  // divided.
  Baseline one;
  CHEEngine::UpdateBaseline(one, 42.0, 100);
  EXPECT_EQ(one.mean, 42.0);
  EXPECT_EQ(one.std_dev, 0.0);  // no spread from a single value
  EXPECT_EQ(one.min_value, 42.0);
  EXPECT_EQ(one.max_value, 42.0);
}

// --- Save and restore ----------------------------------------------------------

TEST_F(EngineTest, LearnedStateSurvivesARestartAndKeepsLearning) {
  auto first = MakeEngine();
  CHEEngineTestPeer before(*first);
  Baseline learned;
  // Mean 2, squared distances 4 + 0 + 4 = 8, variance 8 / 2 = 4, spread 2. These numbers survive
  // the six-digit text in the database unchanged, which allows exact comparisons after the
  // restore.
  for (double v : {0.0, 2.0, 4.0}) CHEEngine::UpdateBaseline(learned, v, 100);
  before.SaveBaseline("CPU_temperature", learned, "GAMING");
  before.SetCounters(2, 2600, 1100);
  before.SaveProgress();
  // The drain has to come before the engine is destroyed, since a progress save that outlives its
  // engine writes nothing.
  Drain();
  first.reset();

  auto second = MakeEngine();
  CHEEngineTestPeer after(*second);
  after.Restore();
  EXPECT_EQ(after.Phase(), 2);
  EXPECT_EQ(after.Total(), 2600);
  EXPECT_EQ(after.PhaseSamples(), 100);  // 2600 - 500 - 2000
  EXPECT_EQ(after.Lstm(), 1100);

  auto restored = after.Learned("CPU_temperature_GAMING");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->count, 3);
  EXPECT_EQ(restored->mean, 2.0);
  EXPECT_EQ(restored->std_dev, 2.0);
  EXPECT_EQ(restored->min_value, 0.0);
  EXPECT_EQ(restored->max_value, 4.0);
  // The spread is rebuilt, so learning continues as if never interrupted.
  Baseline continued = *restored;
  // The stored row has no m2, so the restore derives it as spread squared times count - 1: 4 * 2 =
  // 8. Adding 6 must then give both baselines a mean of 3 and an m2 of 8 + (6 - 2) * (6 - 3) = 20.
  CHEEngine::UpdateBaseline(continued, 6.0, 100);
  CHEEngine::UpdateBaseline(learned, 6.0, 100);
  EXPECT_EQ(continued.mean, learned.mean);
  EXPECT_EQ(continued.m2, learned.m2);
  EXPECT_EQ(continued.variance, learned.variance);
  // The contextual look-up now answers the restored entry once it is
  // trusted (more than 30 samples).
  restored->count = 31;
  after.SetLearned("CPU_temperature_GAMING", *restored);
  EXPECT_EQ(second->GetContextualBaseline("CPU", "temperature", "GAMING").mean, 2.0);
}

TEST_F(EngineTest, ProgressSaveWritesTheCountersAsTheWriterFindsThem) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  // Phase 4 is past its target here, and the saved percentage is expected as 150.0, not cut to
  // 100.
  peer.SetCounters(4, 30000, 29700);
  peer.SaveProgress();
  Drain();
  EXPECT_EQ(Rows("SELECT phase_number, phase_name, samples_collected, samples_required, progress_percentage FROM "
                 "che_learning_progress"),
            (std::vector<std::vector<std::string>>{{"4", "Continuous Refinement", "30000", "20000", "150.0"}}));
}

TEST_F(EngineTest, ProgressSaveThatOutlivesItsEngineWritesNothing) {
  // The writer is held back first, so the save is still queued when engine.reset() destroys the
  // engine. The queued work has to notice that, because reading the counters of a destroyed engine
  // would be undefined behaviour.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  facade_->QueueWriteOperation([released] { released.wait(); }, "test");
  auto engine = MakeEngine();
  CHEEngineTestPeer(*engine).SetCounters(1, 700, 0);
  CHEEngineTestPeer(*engine).SaveProgress();
  engine.reset();
  release.set_value();
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_learning_progress"), "0");
}

TEST_F(EngineTest, BadStoredRowsAreSkippedAndTheRestRestored) {
  // Phase 12 is newer but out of range, so the restore has to fall back to the older phase 1.
  Exec("INSERT INTO che_learning_progress (phase_number, phase_name, samples_collected, samples_required, "
       "updated_at) VALUES (1, 'Pattern Discovery', 900, 2000, '2026-01-01 10:00:00'), "
       "(12, 'Bogus', 99, 1, '2026-03-01 10:00:00')");
  Exec("INSERT INTO che_learned_baselines (machine_id, context_hash, component_type, cpu_range_json, "
       "samples_collected) VALUES ('local', 'IDLE', 'CPU_temperature', '{\"mean\":x}', 40), "
       "('local', 'IDLE', 'GPU_temperature', '{\"mean\":40,\"std\":2,\"min\":35,\"max\":48}', 40)");
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  peer.Restore();
  EXPECT_EQ(peer.Phase(), 1);
  EXPECT_EQ(peer.Total(), 900);
  // Phase 0 takes the first 500 samples, which leaves 900 - 500 for phase 1.
  EXPECT_EQ(peer.PhaseSamples(), 400);
  EXPECT_FALSE(peer.Learned("CPU_temperature_IDLE"));
  ASSERT_TRUE(peer.Learned("GPU_temperature_IDLE"));
  // The spread of 2 squared times 40 - 1 samples.
  EXPECT_EQ(peer.Learned("GPU_temperature_IDLE")->m2, 4.0 * 39);
}

TEST_F(EngineTest, RestoreWithoutRowsStartsFreshAndRunsTheRetention) {
  // The state history is empty, so the restore finds the retention due. The old anomaly is 200
  // days old and has no confirming feedback, so it is the one to go.
  Exec("INSERT INTO che_anomaly_memory (timestamp, component_type, component_id, anomaly_type) VALUES "
       "(strftime('%s','now','-200 days'), 'CPU', 'old', 'x'), (strftime('%s','now'), 'CPU', 'new', 'x')");
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  peer.Restore();
  EXPECT_EQ(peer.Phase(), 0);
  EXPECT_EQ(peer.Total(), 0);
  // The retention runs on the writer, so the table is checked after the drain.
  Drain();
  EXPECT_EQ(One("SELECT group_concat(component_id) FROM che_anomaly_memory"), "new");
}

TEST_F(EngineTest, RetentionRunsDailyWhileTheEngineRuns) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  peer.StartRetention();
  // SQLite's 'now' is the real clock and not the fake one, so the row's age does not depend on how
  // far the test advances the runtime.
  Exec("INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES "
       "(strftime('%s','now','-40 days'), 'IDLE', 1)");
  // Advancing before the timer thread waits would let the day pass unnoticed.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  runtime_->Advance(std::chrono::hours(24));
  // The timer thread may queue its work after Advance has returned. A single drain could then end
  // too early, so drain and check are repeated together.
  EXPECT_TRUE(brenmoor::testing::Eventually([&] {
    return queue_->WaitForDrain(100) && One("SELECT COUNT(*) FROM che_state_history") == "0";
  }));
  peer.StopRetention();
  EXPECT_EQ(runtime_->RunningThreads(), 0);
}

// --- Anomaly memory, baselines, sustained conditions ---------------------------

TEST_F(EngineTest, AnomalyRecordsKeepTheNewestAndAFiniteSeverity) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  // The severity is twice the value over the spread without its fraction: 12 / 4 * 2 = 6, and 5 /
  // 4 * 2 = 2.5 gives 2. A spread of 0 gives 0. Finite results too large for an int stop at its
  // limits, since converting them directly would be undefined. 1e300 / 1e-300 overflows to
  // infinity and gives 0, as NaN does.
  struct Case {
    double value;
    double spread;
    int severity;
  } cases[] = {{12, 4, 6}, {5, 4, 2}, {-5, 4, -2}, {5, 0, 0}, {0, 0, 0}, {1e300, 1, INT32_MAX}, {1e300, 1e-300, 0},
               {-1e300, 1, INT32_MIN}, {std::nan(""), 1, 0}};
  for (const Case& c : cases) peer.RememberAnomaly(c.value, c.spread, 1'700'000'000);
  auto records = engine->GetAnomalyMemoryRecords(100);
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].severity, cases[i].severity) << i;
  }
  EXPECT_EQ(records[0].timestamp, 1'700'000'000);
  EXPECT_EQ(records[0].anomalyType, "CPU_temperature");
  EXPECT_EQ(records[0].description, "Anomaly detected in CPU_temperature context: GAMING");
  EXPECT_EQ(records[0].confidence, 0.75);

  // There are now 9 + 120 = 129 records, and the last 100 start at i = 20. These times lie far
  // before those of the first nine, so "newest" means the order of adding and not the timestamp.
  for (int i = 0; i < 120; ++i) peer.RememberAnomaly(1, 1, i);
  records = engine->GetAnomalyMemoryRecords(100);
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().timestamp, 20);
  EXPECT_EQ(records.back().timestamp, 119);
}

TEST_F(EngineTest, BaselineQueries) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  Baseline learned;
  learned.mean = 70;
  // 30 samples are one too few for a learned baseline to be trusted, so the look-up below answers
  // the running one with mean 3. With 31 it answers the learned mean of 70.
  learned.count = 30;
  peer.SetLearned("CPU_utilization_percent_GAMING", learned);
  Baseline running;
  running.mean = 3;
  running.count = 5;
  running.recent_values = {1, 2, 3, 4, 5};
  peer.SetRunning("CPU_utilization_percent", running);

  EXPECT_EQ(engine->GetContextualBaseline("CPU", "utilization_percent", "GAMING").mean, 3);
  learned.count = 31;
  peer.SetLearned("CPU_utilization_percent_GAMING", learned);
  EXPECT_EQ(engine->GetContextualBaseline("CPU", "utilization_percent", "GAMING").mean, 70);

  // Asking for an unknown component is not free of effects: it returns an empty baseline and also
  // adds one to the running map.
  const std::size_t before = peer.RunningCount();
  Baseline unseen = engine->GetContextualBaseline("GPU", "fan", "IDLE");
  EXPECT_EQ(unseen.count, 0);
  EXPECT_EQ(peer.RunningCount(), before + 1);

  // Five values are stored and eight are wanted, so the end is filled up with the baseline's mean
  // of 3. When fewer are wanted the newest are returned, and an unknown key gives zeros.
  EXPECT_EQ(engine->GetRecentValues("CPU_utilization_percent", 8),
            (std::vector<double>{1, 2, 3, 4, 5, 3, 3, 3}));
  EXPECT_EQ(engine->GetRecentValues("CPU_utilization_percent", 2), (std::vector<double>{4, 5}));
  EXPECT_EQ(engine->GetRecentValues("nothing", 3), (std::vector<double>{0, 0, 0}));

  Baseline big;
  big.count = 200;
  peer.SetRunning("Disk_read_rate", big);
  auto summary = engine->GetBaselineSummary();
  // The running baselines add up to 5 + 200, plus 0 for the GPU entry the look-up created. The 31
  // samples of the learned one are not included.
  EXPECT_EQ(summary.totalSamples, 205);
  EXPECT_DOUBLE_EQ(summary.averageConfidence, 0.6);
  EXPECT_EQ(summary.cpuMean, 0.0);
}

TEST_F(EngineTest, SustainedConditionCountsSecondsUntilAGapOf31Seconds) {
  auto engine = MakeEngine();
  // The result is the time since the condition began, not a number of calls: 10 + 10 seconds give
  // 20. After a gap of 32 seconds it starts again at 0, while one of 30 still continues. The
  // differing scores do not affect it.
  struct Step {
    int advance_s;
    double score;
    int seconds;
  } steps[] = {{0, 0.5, 0}, {10, 0.7, 10}, {10, 0.6, 20}, {32, 0.9, 0}, {30, 0.9, 30}};
  for (const Step& step : steps) {
    runtime_->Advance(std::chrono::seconds(step.advance_s));
    EXPECT_EQ(engine->TrackSustainedCondition("CPU_HIGH", "cpu0", step.score), step.seconds);
  }
  // A second component under the same condition has its own start, so it begins at 0 while cpu0
  // stands at 30.
  EXPECT_EQ(engine->TrackSustainedCondition("CPU_HIGH", "cpu1", 1.0), 0);
}

// --- Ids, alerts, cause process ------------------------------------------------

TEST_F(EngineTest, AnomalyIdsComeFromTheSeededGeneratorUnderItsLock) {
  auto a = MakeEngine(42);
  auto b = MakeEngine(42);
  const std::string id = a->GenerateAnomalyId();
  EXPECT_TRUE(IsAnomalyId(id)) << id;
  // Equal seeds give equal ids as long as both engines have drawn the same number of them; a
  // second draw from the same engine must differ.
  EXPECT_EQ(id, b->GenerateAnomalyId());
  EXPECT_NE(id, a->GenerateAnomalyId());

  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and a thread touches its own set alone,
  // so the test needs no lock. Whatever locking the generator needs is the engine's.
  std::vector<std::set<std::string>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) seen[t].insert(a->GenerateAnomalyId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : seen) all.insert(ids.begin(), ids.end());
  // 4 * 500 ids without a repeat. Two threads drawing from the same generator state would produce
  // the same id and lower the count.
  EXPECT_EQ(all.size(), 2000u);
}

TEST_F(EngineTest, RecentAlertFromReport) {
  auto engine = MakeEngine();
  CHEEngine::AnomalyReport report;
  report.id = "CHE_0000000000000001";
  report.component_id = "cpu0";
  report.description = "CPU temperature anomaly";
  report.recommendation = "Check cooling";
  report.confidence = 0.8;
  report.evidence = {"a", "b"};
  report.timestamp = 1234;
  auto alert = engine->BuildRecentAlert(report);
  // A confidence of 0.8 gives level 2 and is not yet high confidence; 0.95 further down gives
  // level 3.
  EXPECT_EQ(alert.level, 2);
  EXPECT_FALSE(alert.high_confidence);
  EXPECT_EQ(alert.title, "CHE: CPU temperature anomaly");
  EXPECT_EQ(alert.component_ids, (std::vector<std::string>{"cpu0"}));
  EXPECT_EQ(alert.evidence, report.evidence);
  EXPECT_EQ(alert.timestamp, 1234);
  EXPECT_FALSE(alert.acknowledged);
  EXPECT_EQ(alert.system_state, "UNKNOWN");
  report.confidence = 0.95;
  EXPECT_EQ(engine->BuildRecentAlert(report).level, 3);
  // This state shares its text with UNKNOWN, so code that compares names cannot tell the two
  // apart.
  EXPECT_EQ(CHEEngine::GetSystemStateName(SystemState::CRYPTO_MINING), "UNKNOWN");
  EXPECT_EQ(CHEEngine::GetSystemStateName(SystemState::COMPILING), "COMPILING");
}

TEST_F(EngineTest, CauseProcessWeighsUsualProcessesOfTheCurrentState) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  EXPECT_EQ(engine->GetCauseProcess(), "");
  const auto now = runtime_->SteadyNow();
  // The samples differ in age as well as load: "stale" has the highest CPU value but is 13 seconds
  // old and is passed over, which leaves 25 against 20.
  peer.AddProcessSample("first.exe", 20, now);
  peer.AddProcessSample("Second.EXE", 25, now);
  peer.AddProcessSample("stale", 90, now - std::chrono::seconds(13));
  EXPECT_EQ(engine->FindCauseProcess(), "Second.EXE");
  // A fresh engine is in state UNKNOWN, so this makes the second program a usual one for the
  // current state. Its 25 then has to weigh less than the 20 of the first, a factor below 0.8. The
  // names match although their case differs.
  engine->UpdateKnownProcesses(600, {{SystemState::UNKNOWN, {"SECOND.exe"}}});
  EXPECT_EQ(engine->FindCauseProcess(), "first.exe");
}

// --- Known processes, identifiers, cloud counters --------------------------------

TEST_F(EngineTest, KnownProcessListsAreNormalisedAndExpire) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  // Names are put in lower case and lose their .exe ending, but ".exe" by itself stays, as nothing
  // would be left of it. A lifetime of 0 is replaced by 3600 seconds, as the expiry below shows.
  engine->UpdateKnownProcesses(0, {{SystemState::GAMING, {"Steam.EXE", ".exe", "Discord"}}});
  EXPECT_EQ(peer.Known(SystemState::GAMING), (std::set<std::string>{".exe", "discord", "steam"}));
  EXPECT_EQ(peer.KnownExpiry(), Ticks(runtime_->SystemNow()) + 3600LL * 10'000'000);
  // An update replaces the lists of all states: GAMING is empty afterwards although this call
  // names IDLE alone.
  engine->UpdateKnownProcesses(60, {{SystemState::IDLE, {"x"}}});
  EXPECT_TRUE(peer.Known(SystemState::GAMING).empty());
}

TEST(Identifiers, SanitizedAndSeasonalKeys) {
  // Punctuation that matters in SQL or text becomes an underscore, while control characters and
  // bytes outside ASCII are dropped. A name with nothing left becomes "unknown", and a long one is
  // cut to the given length.
  struct Case {
    std::string text;
    std::string clean;
  } cases[] = {{"CPU;DROP", "CPU_DROP"}, {"Temp\xC3\xA9rature", "Temprature"}, {"\x01\x02\x7F", "unknown"},
               {"a'b\"c\\d", "a_b_c_d"}, {std::string(300, 'x'), std::string(256, 'x')}};
  for (const Case& c : cases) EXPECT_EQ(CHEEngine::SanitizeIdentifier(c.text, 256), c.clean);
  EXPECT_EQ(CHEEngine::MakeSeasonalKey("CPU", 7, 2), "CPU_h07_b2");
  // The whole key is held to 63 characters, however long the component name is.
  EXPECT_EQ(CHEEngine::MakeSeasonalKey(std::string(100, 'G'), 23, 5).size(), 63u);
}

TEST_F(EngineTest, CloudResultsCountInMemoryAndInTheStatsRow) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  // The odd 123 ms show that the stored times keep milliseconds and are not rounded to seconds.
  runtime_->SetSystemNow(brenmoor::platform::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  engine->RecordAdviceResult(true, 250, false);
  engine->RecordAdviceResult(false, 0, true);
  // The -1 states are ignored, but the flush and its 10 samples still count, in memory and in the
  // row.
  engine->RecordRollupFlush(-1, 10);
  engine->RecordConnectivityResult(true);
  EXPECT_EQ(peer.Cloud().advice_success.load(), 1);
  EXPECT_EQ(peer.Cloud().advice_failure.load(), 1);
  EXPECT_EQ(peer.Cloud().advice_cache_hits.load(), 1);
  EXPECT_EQ(peer.Cloud().advice_total_ms.load(), 250);
  EXPECT_EQ(peer.Cloud().last_success_ms.load(), 1'700'000'000'123);
  EXPECT_EQ(peer.Cloud().conn_last_ok_ms.load(), 1'700'000'000'123);
  EXPECT_EQ(peer.Cloud().rollup_flushes.load(), 1);
  EXPECT_EQ(peer.Cloud().rollup_states_total.load(), 0);
  EXPECT_EQ(peer.Cloud().rollup_samples_total.load(), 10);
  EXPECT_EQ(Rows("SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms, rollup_flushes, "
                 "rollup_states, rollup_samples FROM che_cloud_stats"),
            (std::vector<std::vector<std::string>>{{"1", "1", "1", "250", "1", "0", "10"}}));
}

TEST_F(EngineTest, ConcurrentRecordersLoseNoCount) {
  auto engine = MakeEngine();
  CHEEngineTestPeer peer(*engine);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        engine->RecordAdviceResult(true, 2, false);
        // Called for the added contention between the threads; its result is not checked.
        engine->TrackSustainedCondition("GPU_HIGH", "gpu0", 0.5);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 * 50 calls make 200 successes of 2 ms, 400 ms in total. The row is compared as well, since
  // reading a count and writing it back in separate steps could lose increments there even with
  // atomic counters in memory.
  EXPECT_EQ(peer.Cloud().advice_success.load(), 200);
  EXPECT_EQ(One("SELECT advice_success || '/' || advice_total_ms FROM che_cloud_stats"), "200/400");
}

}  // namespace
}  // namespace Brenmoor::CHE
