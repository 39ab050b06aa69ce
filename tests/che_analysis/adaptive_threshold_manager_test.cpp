/*
 * Pins the warning and critical levels that AdaptiveThresholdManager gives per component, metric
 * and system state, first in memory and then with a database. A look-up of a key not yet held
 * builds an entry from the default table and keeps it; cloud priors change entries, and rows read
 * from the database win over the table. The store tests insert their rows before SetDatabase and
 * drain the write queue before they read anything back with SQL. Time comes from a FakeRuntime, so
 * stored stamps can be compared exactly.
 */
#include "Core/che/adaptive_threshold_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;

TEST(AdaptiveThresholdManagerTest, BuildsMissesFromTheDefaultTable) {
  struct Case {
    const char* component;
    const char* metric;
    SystemState state;
    double warning, critical;
  };
  // Two kinds of miss differ. A metric not listed for CPU, GPU or Memory gives 0/0, while a
  // component not listed at all gives 75/90 whatever the metric. Names are compared by case, so
  // "cpu" counts as unlisted and gets 75/90 instead of the 65/75 of "CPU".
  const std::vector<Case> cases = {
      {"CPU", "temperature", SystemState::IDLE, 65, 75},
      {"CPU", "temperature", SystemState::COMPILING, 85, 95},
      {"CPU", "temperature", SystemState::WORKING, 75, 85},
      {"CPU", "utilization", SystemState::IDLE, 30, 50},
      {"CPU", "utilization", SystemState::GAMING, 90, 100},
      {"CPU", "utilization", SystemState::STREAMING, 70, 90},
      {"CPU", "utilization_percent", SystemState::WORKING, 0, 0},
      {"GPU", "temperature", SystemState::IDLE, 60, 70},
      {"GPU", "temperature", SystemState::GAMING, 85, 95},
      {"GPU", "temperature", SystemState::COMPILING, 75, 85},
      {"GPU", "utilization", SystemState::GAMING, 0, 0},
      {"Memory", "usage_percent", SystemState::INFECTED, 80, 95},
      {"Memory", "utilization_percent", SystemState::IDLE, 0, 0},
      {"Disk", "anything", SystemState::MAINTENANCE, 75, 90},
      {"cpu", "temperature", SystemState::IDLE, 75, 90},
  };
  // One manager serves all rows, which is what lets the total at the end show that each miss was
  // stored.
  AdaptiveThresholdManager manager(std::make_shared<FakeRuntime>());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + "/" + c.metric);
    const auto entry = manager.GetThreshold(c.component, c.metric, c.state);
    EXPECT_EQ(entry.warning_threshold, c.warning);
    EXPECT_EQ(entry.critical_threshold, c.critical);
    // With no adjustments made yet, the adjusted level equals the plain one.
    EXPECT_EQ(entry.GetAdjustedWarning(), c.warning);
    EXPECT_TRUE(entry.is_learning);
    EXPECT_EQ(entry.samples_collected, 0);
  }
  // Holds only while the keys in the table are distinct; a repeated component, metric and state
  // would be a hit and leave the total one short. Entries of 0/0 count as well.
  EXPECT_EQ(manager.GetStatistics().total_thresholds, static_cast<int>(cases.size()));
}

TEST(AdaptiveThresholdManagerTest, SecondLookUpReturnsTheStoredEntry) {
  auto runtime = std::make_shared<FakeRuntime>();
  AdaptiveThresholdManager manager(runtime);
  const auto first = manager.GetThreshold("CPU", "temperature", SystemState::IDLE);
  // The clock moves between the look-ups so that an entry built and stamped anew would show a
  // different time.
  runtime->Advance(std::chrono::seconds(5));
  const auto second = manager.GetThreshold("CPU", "temperature", SystemState::IDLE);
  EXPECT_EQ(second.last_updated, first.last_updated);
  EXPECT_EQ(manager.GetStatistics().total_thresholds, 1);
}

TEST(AdaptiveThresholdManagerTest, KeyHashFoldsThreeFnvValues) {
  // The literal is a full 64-bit value, so the check expects a std::size_t of that width. Any
  // change to the hash steps shows here, even one that still spreads keys well.
  EXPECT_EQ(ThresholdKeyHash{}(ThresholdKey{"CPU", "temperature", SystemState::GAMING}), 0x95e4ebdb1ec9435fULL);
  // These keys differ in the state alone, which shows that the state takes part in the hash.
  EXPECT_NE(ThresholdKeyHash{}(ThresholdKey{"CPU", "temperature", SystemState::IDLE}),
            ThresholdKeyHash{}(ThresholdKey{"CPU", "temperature", SystemState::GAMING}));
}

TEST(AdaptiveThresholdManagerTest, CloudPriorSetsOnlyPositiveFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double warning, critical;
    int samples;
    double want_warning, want_critical;
    int want_samples;
    bool learning;
  };
  // The key is new in every case, so a refused value leaves the built-in 65/75 of an idle CPU.
  // Each level is judged alone: 0/88 keeps 65 and sets 88. Learning ends at 100 samples, not at
  // 99, and a count of -3 leaves 0.
  const std::vector<Case> cases = {
      {"critical only", 0, 88, 0, 65, 88, 0, true},
      {"hundred samples", 60, 70, 100, 60, 70, 100, false},
      {"ninety-nine samples", 60, 70, 99, 60, 70, 99, true},
      {"negative values", -1, -5, -3, 65, 75, 0, true},
      {"NaN values", nan, nan, 0, 65, 75, 0, true},
      {"infinite values", inf, -inf, 0, 65, 75, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager per case keeps the levels of one prior from showing through in the next.
    AdaptiveThresholdManager manager(std::make_shared<FakeRuntime>());
    manager.ApplyCloudPrior("CPU", "temperature", SystemState::IDLE, c.warning, c.critical, c.samples);
    const auto entry = manager.GetThreshold("CPU", "temperature", SystemState::IDLE);
    EXPECT_EQ(entry.warning_threshold, c.want_warning);
    EXPECT_EQ(entry.critical_threshold, c.want_critical);
    EXPECT_EQ(entry.samples_collected, c.want_samples);
    EXPECT_EQ(entry.is_learning, c.learning);
  }
}

TEST(AdaptiveThresholdManagerTest, ParsesOnlyExactStateNames) {
  EXPECT_EQ(AdaptiveThresholdManager::ParseSystemState("CRYPTO_MINING"), SystemState::CRYPTO_MINING);
  EXPECT_EQ(AdaptiveThresholdManager::ParseSystemState("INFECTED"), SystemState::INFECTED);
  // Anything but an exact upper-case name becomes IDLE. That includes "UNKNOWN", so the name given
  // to a state outside the enum doesn't lead back to that state.
  for (const char* name : {"Gaming", "", "UNKNOWN", "IDLE "}) {
    EXPECT_EQ(AdaptiveThresholdManager::ParseSystemState(name), SystemState::IDLE) << name;
  }
  EXPECT_STREQ(AdaptiveThresholdManager::StateName(static_cast<SystemState>(42)), "UNKNOWN");
}

TEST(AdaptiveThresholdManagerTest, StatisticsOfAnEmptyManagerAreZero) {
  AdaptiveThresholdManager manager(std::make_shared<FakeRuntime>());
  const auto stats = manager.GetStatistics();
  EXPECT_EQ(stats.total_thresholds, 0);
  EXPECT_EQ(stats.learning_thresholds + stats.stable_thresholds, 0);
  // One check for the sum is enough as long as the counters can't go below zero.
  EXPECT_EQ(stats.total_adjustments + stats.total_false_positives + stats.total_true_positives, 0);
  EXPECT_TRUE(stats.adjustments_by_component.empty());
}

// Look-ups come from the worker and from web threads at once.
TEST(AdaptiveThresholdManagerTest, ConcurrentLookUpsAndPriorsKeepOneEntryPerKey) {
  AdaptiveThresholdManager manager(std::make_shared<FakeRuntime>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread walks the same eight states, so first look-ups of a key collide. That gives
        // eight CPU keys; the first thread alone adds eight for the GPU, hence the 16 at the end.
        const auto state = static_cast<SystemState>(i % 8);
        manager.GetThreshold("CPU", "temperature", state);
        // The warning runs from 50 to 57 and so is taken, while the critical level of 0 is
        // ignored.
        if (t == 0) manager.ApplyCloudPrior("GPU", "temperature", state, 50 + i % 8, 0, i);
        manager.GetStatistics();
      }
    });
  }
  // The threads hold a reference to the manager, so they must be joined before it is read for the
  // last time or destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(manager.GetStatistics().total_thresholds, 16);
}

class AdaptiveThresholdStoreTest : public PersistenceTest {
 protected:
  // Saves pass through the queue, so a query made before it is empty could miss them. ASSERT_TRUE
  // needs a void function and returns from this helper alone.
  void Drain() { ASSERT_TRUE(queue_->WaitForDrain(5000)); }
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

TEST_F(AdaptiveThresholdStoreTest, LoadsSeededRowsOverTheBuiltInTable) {
  // "Gaming" isn't an exact state name, so the row is filed under IDLE, where the look-up below
  // finds it. Its 150 samples are past the limit of 100, which makes it the one stable entry.
  Exec("INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
       "critical_threshold, samples_collected, mean_value, adjustment_count) "
       "VALUES ('Disk', 'temperature', 'Gaming', 44, 55, 150, 40.5, 3)");
  AdaptiveThresholdManager manager(runtime_);
  manager.SetDatabase(facade_.get());
  // The seed row, not the built-in 30/50, is in force.
  const auto seeded = manager.GetThreshold("CPU", "utilization", SystemState::IDLE);
  EXPECT_EQ(seeded.warning_threshold, 20);
  EXPECT_EQ(seeded.critical_threshold, 40);
  EXPECT_EQ(seeded.mean_value, 0);
  EXPECT_TRUE(seeded.is_learning);
  // Loaded rows carry no steady-clock time, so the stamp stays at its default value.
  EXPECT_EQ(seeded.last_updated, brenmoor::platform::SteadyTime{});
  const auto lower_case_state = manager.GetThreshold("Disk", "temperature", SystemState::IDLE);
  EXPECT_EQ(lower_case_state.warning_threshold, 44);
  EXPECT_EQ(lower_case_state.mean_value, 40.5);
  EXPECT_FALSE(lower_case_state.is_learning);
  const auto stats = manager.GetStatistics();
  EXPECT_EQ(stats.stable_thresholds, 1);
  EXPECT_EQ(stats.total_adjustments, 3);
  EXPECT_EQ(stats.adjustments_by_component.at("Disk"), 3);
}

TEST_F(AdaptiveThresholdStoreTest, InfiniteStoredLevelKeepsTheBuiltInOne) {
  // SQLite reads 9e999 as infinity. The finite critical level of 95 isn't used either: the look-up
  // gives the built-in pair 75/90, not a mix of the two.
  Exec("INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
       "critical_threshold) VALUES ('Disk', 'temperature', 'IDLE', 9e999, 95)");
  AdaptiveThresholdManager manager(runtime_);
  manager.SetDatabase(facade_.get());
  const auto entry = manager.GetThreshold("Disk", "temperature", SystemState::IDLE);
  EXPECT_EQ(entry.warning_threshold, 75);
  EXPECT_EQ(entry.critical_threshold, 90);
}

TEST_F(AdaptiveThresholdStoreTest, PriorsAndSavesReplaceTheRowOfTheirKey) {
  runtime_->SetSystemNow(brenmoor::platform::SystemTime(std::chrono::seconds(1700000000)));
  {
    AdaptiveThresholdManager manager(runtime_);
    manager.SetDatabase(facade_.get());
    manager.ApplyCloudPrior("CPU", "temperature", SystemState::GAMING, 81.5, 0, 120);
    // Quotes in both names check that they reach the SQL as data. State 42 has no name, is stored
    // as UNKNOWN and therefore comes back under IDLE in the reloaded manager.
    manager.ApplyCloudPrior("O'Brien", "temp'", static_cast<SystemState>(42), 1, 2, 0);
    manager.SaveAllThresholds();
    Drain();
  }
  // Drained once more after the manager is gone, so a write queued while it was being destroyed
  // would be in the table too.
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_adaptive_thresholds WHERE component_type = 'CPU' AND "
                "metric_name = 'temperature' AND system_state = 'GAMING'"),
            "1");
  // The prior's critical level of 0 left 95 in place, and last_adjusted holds whole seconds of the
  // fake system clock. The count of 1 above shows that the prior and the save that followed share
  // a row.
  EXPECT_EQ(One("SELECT warning_threshold || '/' || critical_threshold || '/' || samples_collected || '/' || "
                "last_adjusted FROM che_adaptive_thresholds WHERE component_type = 'CPU' AND "
                "metric_name = 'temperature' AND system_state = 'GAMING'"),
            "81.5/95.0/120/1700000000");
  EXPECT_EQ(One("SELECT system_state FROM che_adaptive_thresholds WHERE component_type = 'O''Brien'"), "UNKNOWN");

  AdaptiveThresholdManager reloaded(runtime_);
  reloaded.SetDatabase(facade_.get());
  const auto entry = reloaded.GetThreshold("CPU", "temperature", SystemState::GAMING);
  EXPECT_EQ(entry.warning_threshold, 81.5);
  EXPECT_FALSE(entry.is_learning);
  EXPECT_EQ(reloaded.GetThreshold("O'Brien", "temp'", SystemState::IDLE).critical_threshold, 2);
}

}  // namespace
}  // namespace Brenmoor::CHE
