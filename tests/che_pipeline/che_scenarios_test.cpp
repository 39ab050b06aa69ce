// Whole runs of a simulated machine through the replay path, judged by what
// the decision manager decides: a quiet machine stays quiet, a program that
// takes the CPU, memory that runs out and a failing drive are each raised.
// The recordings come from a seeded generator with a real machine's noise;
// every run has its own data folder and fake clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tools/che-replay/replay.h"
#include "tools/che-replay/scenarios.h"

namespace brenmoor::tools::che_replay {
namespace {

constexpr int kHour = 3600;
// Long enough for the engine's learning confidence to reach what the
// decision manager asks of an early warning.
constexpr int kQuietBefore = 5 * kHour / 2;
constexpr std::uint64_t kSeed = 20261213;

ReplayReport RunScenario(const std::vector<Batch>& batches) {
  brenmoor::testing::TempDataFolder data;
  std::filesystem::create_directories(data.data_folder());
  ReplayOptions options;
  options.data_folder = data.data_folder();
  // The decisions of a run, for whoever reads the test's output.
  options.print = [](const std::string& line) {
    if (line.find(": decision ") != std::string::npos) std::cout << line << "\n";
  };
  ReplayReport report = Replay(batches, options);
  EXPECT_TRUE(report.error.empty()) << report.error;
  EXPECT_EQ(report.counted_samples, static_cast<std::int64_t>(batches.size()));
  return report;
}

// The raises (first raises and escalations) of a run in batches from..to.
std::vector<DecisionSeen> Raises(const ReplayReport& report, int from, int to) {
  std::vector<DecisionSeen> raises;
  for (const DecisionSeen& seen : report.decisions) {
    if (seen.batch >= from && seen.batch <= to && seen.change.change != "resolved") raises.push_back(seen);
  }
  return raises;
}

std::string Listed(const std::vector<AlertSeen>& rows) {
  std::string text;
  for (const AlertSeen& seen : rows) text += "\n  batch " + std::to_string(seen.batch) + ": " + Describe(seen);
  return text;
}

// A problem from batch `onset` to batch `end`: one alert row written while it
// lasts and nothing before it, and that row closed no later than the
// decisions' hold time (ten minutes of silence) after the problem ended.
void ExpectOneRowEndedWithTheProblem(const ReplayReport& report, int onset, int end, const std::string& component) {
  constexpr int kHold = 600;
  std::vector<AlertSeen> written;
  for (const AlertSeen& seen : report.alerts) {
    if (!seen.resolved) written.push_back(seen);
  }
  ASSERT_EQ(written.size(), 1u) << Listed(report.alerts);
  EXPECT_GE(written[0].batch, onset) << Listed(report.alerts);
  EXPECT_LE(written[0].batch, end) << Listed(report.alerts);
  EXPECT_EQ(written[0].row.component_type, component);
  bool closed = false;
  for (const AlertSeen& seen : report.alerts) {
    if (!seen.resolved || seen.row.alert_id != written[0].row.alert_id) continue;
    closed = true;
    EXPECT_GT(seen.batch, end) << Listed(report.alerts);
    EXPECT_LE(seen.batch, end + kHold) << Listed(report.alerts);
  }
  EXPECT_TRUE(closed) << Listed(report.alerts);
}

std::string Listed(const std::vector<DecisionSeen>& decisions) {
  std::string text;
  for (const DecisionSeen& seen : decisions) text += "\n  batch " + std::to_string(seen.batch) + ": " + Describe(seen.change);
  return text;
}

TEST(ScenarioTest, AQuietMachineRaisesNothingInSixHours) {
  const ReplayReport report = RunScenario(QuietScenario(6 * kHour, kSeed));
  EXPECT_TRUE(report.decisions.empty()) << Listed(report.decisions);
  EXPECT_TRUE(report.alerts.empty()) << Listed(report.alerts);
}

TEST(ScenarioTest, AnUnknownProgramTakingTheCpuIsRaisedWithinItsTenMinutes) {
  const ReplayReport report = RunScenario(BusyProgramScenario(kQuietBefore, 600, "spinloop", kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  bool named = false;
  for (const DecisionSeen& seen : Raises(report, kQuietBefore + 1, static_cast<int>(report.counted_samples))) {
    const auto& event = seen.change.event;
    named = named || event.componentType == "CPU" || event.componentId == "spinloop";
  }
  EXPECT_TRUE(named) << Listed(report.decisions);
}

TEST(ScenarioTest, MemoryClimbingToNinetyFourPercentRaisesAMemoryWarning) {
  const ReplayReport report = RunScenario(MemoryClimbScenario(kQuietBefore, 20 * 60, 10 * 60, kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  bool memory = false;
  for (const DecisionSeen& seen : Raises(report, kQuietBefore + 1, static_cast<int>(report.counted_samples))) {
    memory = memory || seen.change.event.componentType == "Memory";
  }
  EXPECT_TRUE(memory) << Listed(report.decisions);
  // The memory is given back after the climb and ten minutes at the top.
  ExpectOneRowEndedWithTheProblem(report, kQuietBefore + 1, kQuietBefore + 30 * 60, "Memory");
}

TEST(ScenarioTest, AnOrdinaryDayRaisesNoAlarm) {
  const ReplayReport report = RunScenario(OrdinaryDayScenario(kQuietBefore, kSeed));
  for (const DecisionSeen& seen : Raises(report, 1, static_cast<int>(report.counted_samples))) {
    EXPECT_NE(seen.change.tier, 2) << Listed(report.decisions);
    EXPECT_NE(seen.change.event.componentId, "Web Content");
  }
  for (const AlertSeen& seen : report.alerts) {
    EXPECT_EQ(seen.row.tier, "early_warning") << Listed(report.alerts);
  }
}

// Twenty times the usual traffic for 15 minutes. The network band's early
// warning goes to the alert pipeline and the engine's own list, not to the
// decision manager: no network decision and no network alert row.
TEST(ScenarioTest, ANetworkFloodRaisesNoRow) {
  const ReplayReport report = RunScenario(NetworkFloodScenario(kQuietBefore, 15 * 60, kSeed));
  for (const DecisionSeen& seen : report.decisions) {
    EXPECT_NE(seen.change.event.componentType, "Network") << Listed(report.decisions);
  }
  for (const AlertSeen& seen : report.alerts) {
    EXPECT_NE(seen.row.component_type, "Network") << Listed(report.alerts);
  }
}

TEST(ScenarioTest, ADiskWrittenFlatOutRaisesADiskWarning) {
  const ReplayReport report = RunScenario(DiskFloodScenario(kQuietBefore, 10 * 60, kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  const auto raises = Raises(report, kQuietBefore + 1, kQuietBefore + 10 * 60);
  ASSERT_EQ(raises.size(), 1u) << Listed(report.decisions);
  EXPECT_EQ(raises[0].change.event.componentType, "Disk");
  ExpectOneRowEndedWithTheProblem(report, kQuietBefore + 1, kQuietBefore + 10 * 60, "Disk");
}

TEST(ScenarioTest, ClimbingReallocatedSectorsRaiseAnAlarm) {
  const ReplayReport report = RunScenario(FailingDriveScenario(kQuietBefore, 2 * kHour, kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  bool alarm = false;
  for (const DecisionSeen& seen : Raises(report, kQuietBefore + 1, static_cast<int>(report.counted_samples))) {
    alarm = alarm || (seen.change.tier == 2 && seen.change.event.componentType.rfind("Disk", 0) == 0);
  }
  EXPECT_TRUE(alarm) << Listed(report.decisions);
}

}  // namespace
}  // namespace brenmoor::tools::che_replay
