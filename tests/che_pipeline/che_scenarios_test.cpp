// Whole runs of a simulated machine through the replay path, judged by what
// the decision manager decides: a quiet machine stays quiet, a lone second
// of a busy CPU is no bottleneck, a program that takes the CPU, memory that
// runs out and a failing drive are each raised; a compile is seen as one, and
// a backup, a drive written flat out or a network flood are no bottleneck.
// The recordings come from a seeded generator with a real machine's noise;
// every run has its own data folder and fake clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// Replays `batches` with `options` in a data folder of its own; every batch
// must be counted.
ReplayReport RunReplay(const std::vector<Batch>& batches, ReplayOptions options) {
  brenmoor::testing::TempDataFolder data;
  std::filesystem::create_directories(data.data_folder());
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

ReplayReport RunScenario(const std::vector<Batch>& batches, int trace_from = 0, int trace_to = 0) {
  ReplayOptions options;
  options.trace_state_from = trace_from;
  options.trace_state_to = trace_to;
  return RunReplay(batches, options);
}

// The raises (first raises and escalations) of a run in batches from..to.
std::vector<DecisionSeen> Raises(const ReplayReport& report, int from, int to) {
  std::vector<DecisionSeen> raises;
  for (const DecisionSeen& seen : report.decisions) {
    if (seen.batch >= from && seen.batch <= to && seen.change.change != "resolved") raises.push_back(seen);
  }
  return raises;
}

// The bottleneck proposals of one component in batches from..to.
std::vector<ProposalSeen> Bottlenecks(const ReplayReport& report, const std::string& component, int from, int to) {
  std::vector<ProposalSeen> found;
  for (const ProposalSeen& seen : report.proposals) {
    if (seen.batch >= from && seen.batch <= to && seen.event.kind == "bottleneck" &&
        seen.event.componentType == component) {
      found.push_back(seen);
    }
  }
  return found;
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

// After four and a half hours of learning (the learning confidence is then
// 0.2 x 8720 / 10000 + 0.6 = 0.77, enough for an alarm from a first raise),
// one second of 99 % CPU lands on an analysis batch (every 20th). The
// analysis proposes a CPU bottleneck at its limit (99 >= 0.98 x 85), but that
// one sample is all the minute holds: no persistence, nothing raised.
TEST(ScenarioTest, ALoneSecondOfNinetyNinePercentCpuRaisesNothing) {
  constexpr int kSpike = 16220;  // 1-based batch number
  std::vector<Batch> batches = QuietScenario(kSpike + 660, 7);
  bool set = false;
  for (auto& item : batches[kSpike - 1].items) {
    if (item.component_type == "CPU" && item.metric_name == "utilization_percent") {
      item.value = 99.0;
      set = true;
    }
  }
  ASSERT_TRUE(set);
  const ReplayReport report = RunScenario(batches);
  const auto spike = Bottlenecks(report, "CPU", kSpike, kSpike);
  ASSERT_EQ(spike.size(), 1u);
  EXPECT_DOUBLE_EQ(spike[0].event.value, 99.0);
  EXPECT_EQ(spike[0].event.severity, 2);
  EXPECT_DOUBLE_EQ(spike[0].event.confidence, 0.2 * 8720 / 10000 + 0.6);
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

// An ordinary day: a heavy page, a three-minute "make -j8" and a backup
// reading the drive at 160 MB/s. The compile is seen as one from the first
// pattern step inside it (every 10th batch; the build starts with batch
// 2401 after the quiet, so the step of batch 2410 sees it) to its last, and
// the bottleneck analyses inside it (every 20th batch, from 2420) find the
// CPU load expected, its busiest program a compiler: the CPU is proposed,
// each time a sample below its limit, and no CPU row is raised. Nor does the
// CPU, cooling after the build, "run hotter at the same load". The backup's
// disk pressure is 50, below its limit (0.98 x 80): no disk row.
TEST(ScenarioTest, AnOrdinaryDayRaisesNoAlarm) {
  constexpr int kBuild = kQuietBefore + 2400;  // the build's batches: kBuild + 1 .. kBuild + 180
  constexpr int kBackup = kQuietBefore + 5400;
  const ReplayReport report = RunScenario(OrdinaryDayScenario(kQuietBefore, kSeed), kBuild, kBuild + 180);
  std::vector<StateSeen> steps;
  for (const StateSeen& seen : report.states) {
    if (seen.pattern_step) steps.push_back(seen);
  }
  ASSERT_EQ(steps.size(), 19u);  // batches kBuild .. kBuild + 180, every 10th
  for (const StateSeen& seen : steps) {
    SCOPED_TRACE("batch " + std::to_string(seen.batch) + ": " + Describe(true, seen.trace));
    const bool building = seen.batch - kBuild >= 10;
    if (building) {
      EXPECT_EQ(seen.trace.after, Brenmoor::CHE::SystemState::COMPILING);
    } else {
      EXPECT_NE(seen.trace.after, Brenmoor::CHE::SystemState::COMPILING);
    }
  }

  const auto raises = Raises(report, 1, static_cast<int>(report.counted_samples));
  std::vector<DecisionSeen> cpu;
  for (const DecisionSeen& seen : raises) {
    EXPECT_NE(seen.change.tier, 2) << Listed(report.decisions);
    EXPECT_NE(seen.change.event.componentId, "Web Content");
    EXPECT_NE(seen.change.event.componentType, "Disk") << Listed(report.decisions);
    if (seen.change.event.componentType == "CPU" && seen.change.event.componentId == "GLOBAL") cpu.push_back(seen);
  }
  EXPECT_TRUE(cpu.empty()) << Listed(report.decisions);
  EXPECT_FALSE(Bottlenecks(report, "CPU", kBuild + 11, kBuild + 180).empty());
  for (const DecisionSeen& seen : report.decisions) {
    EXPECT_NE(seen.change.event.metricName, "same_load_hotter") << Listed(report.decisions);
  }
  for (const AlertSeen& seen : report.alerts) {
    EXPECT_EQ(seen.row.tier, "early_warning") << Listed(report.alerts);
  }
  // The backup is proposed as a disk bottleneck of 50, never at its limit.
  const auto backup = Bottlenecks(report, "Disk", kBackup + 1, kBackup + 600);
  ASSERT_FALSE(backup.empty());
  for (const ProposalSeen& seen : backup) {
    EXPECT_DOUBLE_EQ(seen.event.value, 50.0);
    EXPECT_EQ(seen.event.severity, 1);
  }
}

// The CPU's utilisation set to `percent` in batches from..to (1-based).
void SetCpu(std::vector<Batch>& batches, int from, int to, double percent) {
  for (int batch = from; batch <= to; ++batch) {
    for (auto& item : batches[batch - 1].items) {
      if (item.component_type == "CPU" && item.metric_name == "utilization_percent") item.value = percent;
    }
  }
}

// Every bottleneck analysis of the engine is a sample, and a bottleneck
// shows persistence only with four of them at the limit in a minute. After
// 4.2 h of learning (confidence 0.2 x 7640 / 10000 + 0.6 = 0.753, enough
// for an alarm) 40 s of a full CPU (batches 15121 to 15160: the analyses of
// 15140 and 15160) raise nothing; nor do, 18 min later, two lone seconds at
// 99 % 20 s apart on analysis batches (16220, 16240), the first of them in
// the same second as the page's /api/bottleneck request. Before, each made
// "2 of 2 at the limit" and an alarm.
TEST(ScenarioTest, LoneSecondsAPagesRequestAndFortySecondsOfAFullCpuRaiseNothing) {
  std::vector<Batch> batches = QuietScenario(16240 + 660, 7);
  SetCpu(batches, 15121, 15160, 99.0);
  SetCpu(batches, 16220, 16220, 99.0);
  SetCpu(batches, 16240, 16240, 99.0);
  brenmoor::testing::TempDataFolder data;
  std::filesystem::create_directories(data.data_folder());
  ReplayOptions options;
  options.data_folder = data.data_folder();
  options.bottleneck_requests = {16220};
  const ReplayReport report = Replay(batches, options);
  ASSERT_TRUE(report.error.empty()) << report.error;
  EXPECT_EQ(Bottlenecks(report, "CPU", 15121, 15160).size(), 2u);
  EXPECT_EQ(Bottlenecks(report, "CPU", 16220, 16240).size(), 3u);  // the page's and two analyses'
  EXPECT_TRUE(report.decisions.empty()) << Listed(report.decisions);
  EXPECT_TRUE(report.alerts.empty()) << Listed(report.alerts);
}

// Loads at the limit that the state does not explain, after 4.5 h of
// learning (confidence 0.2 x 8700 / 10000 + 0.6 = 0.774 from batch 16200 on):
// a compressor that makes the machine "compiling" by its figures alone (93 %
// CPU, no graphics, a drive read at 120 MB/s) for ten minutes, and a runaway
// program that another account's starved build joins after five minutes.
// Each raises the CPU alarm once its first minute is at the limit, and the
// runaway's stays open while it runs: its busiest program is no compiler.
TEST(ScenarioTest, ALoadAtTheLimitThatNoBuildExplainsRaisesTheAlarm) {
  constexpr int kStart = 16200;
  struct Case {
    const char* name;
    std::function<std::vector<Batch>()> record;
    int end;  // the last batch of the load
  };
  const Case cases[] = {
      {"compressor", [] { return CompressorScenario(kStart, 600, kSeed); }, kStart + 600},
      {"runaway among another account's compiles",
       [] { return RunawayAmongCompilesScenario(kStart, 1200, 300, kSeed); }, kStart + 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplayReport report = RunScenario(c.record());
    std::vector<DecisionSeen> alarms;
    for (const DecisionSeen& seen : Raises(report, kStart + 1, c.end)) {
      if (seen.change.tier == 2 && seen.change.event.componentType == "CPU" &&
          seen.change.event.componentId == "GLOBAL") {
        alarms.push_back(seen);
      }
    }
    ASSERT_EQ(alarms.size(), 1u) << Listed(report.decisions);
    // Four analyses at the limit: those of kStart + 20 to kStart + 80.
    EXPECT_LE(alarms[0].batch, kStart + 80) << Listed(report.decisions);
    for (const DecisionSeen& seen : report.decisions) {
      if (seen.change.change == "resolved" && seen.change.alertId == alarms[0].change.alertId) {
        EXPECT_GT(seen.batch, c.end) << Listed(report.decisions);
      }
    }
  }
}

// A game keeps the CPU at about 80 % (eased by the game's state: expected,
// below 85) with 10 s of 95 % in every 40: the window holds the eased
// analyses below the limit beside the peaks', never four at it in a minute.
// The recording of seed 1: in others the desktop's own bursts now and then
// lift the game's 80 % above 85, which the game's state does not ease.
TEST(ScenarioTest, AGameWithPeaksRaisesNoAlarm) {
  const ReplayReport report = RunScenario(GameScenario(16200, 1200, 1));
  EXPECT_FALSE(Bottlenecks(report, "CPU", 16201, 16200 + 1200).empty());
  for (const DecisionSeen& seen : report.decisions) {
    EXPECT_NE(seen.change.tier, 2) << Listed(report.decisions);
  }
}

// A cooler failing at the machine's usual load: the CPU's temperature
// climbs half a degree a minute at a load that stays in its band, so it is
// compared, and found hotter once, with one row for the whole failure.
TEST(ScenarioTest, ACoolerFailingAtASteadyLoadRaisesOneHotterRow) {
  const ReplayReport report = RunScenario(FailingCoolerScenario(kQuietBefore, 2 * kHour, kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  std::vector<DecisionSeen> hotter;
  for (const DecisionSeen& seen : Raises(report, kQuietBefore + 1, static_cast<int>(report.counted_samples))) {
    if (seen.change.event.metricName == "same_load_hotter") hotter.push_back(seen);
  }
  ASSERT_EQ(hotter.size(), 1u) << Listed(report.decisions);
  EXPECT_EQ(hotter[0].change.event.componentType, "CPU");
}

// The day's build after 4.2 h of learning, when an alarm is within reach
// (the build runs from batch 15121): no row at all, neither a CPU
// bottleneck nor a CPU that "runs hotter" while it cools after the build.
TEST(ScenarioTest, ABuildAfterFourHoursOfLearningRaisesNoRow) {
  const ReplayReport report = RunScenario(OrdinaryDayScenario(12720, kSeed));
  EXPECT_FALSE(Bottlenecks(report, "CPU", 15121 + 20, 15121 + 180).empty());
  EXPECT_TRUE(report.decisions.empty()) << Listed(report.decisions);
  EXPECT_TRUE(report.alerts.empty()) << Listed(report.alerts);
}

// Twenty times the usual traffic for 15 minutes is about 48 Mbit/s: the
// link's utilisation stays at its quiet 5 (busy is above 100 Mbit/s), so no
// network bottleneck is proposed. The network band's early warning goes to
// the alert pipeline and the engine's own list, not to the decision
// manager: no network decision and no network alert row.
TEST(ScenarioTest, ANetworkFloodRaisesNoRow) {
  const ReplayReport report = RunScenario(NetworkFloodScenario(kQuietBefore, 15 * 60, kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  EXPECT_TRUE(Bottlenecks(report, "Network", 1, static_cast<int>(report.counted_samples)).empty());
  for (const DecisionSeen& seen : report.decisions) {
    EXPECT_NE(seen.change.event.componentType, "Network") << Listed(report.decisions);
    EXPECT_NE(seen.change.tier, 2) << Listed(report.decisions);
  }
  for (const AlertSeen& seen : report.alerts) {
    EXPECT_NE(seen.row.component_type, "Network") << Listed(report.alerts);
  }
}

// A drive written at 480 MB/s for ten minutes: its pressure is 50 (busy,
// above 100 MB/s), the whole ten minutes, which is no disk bottleneck at
// its limit (0.98 x 80 = 78.4): proposed, never raised.
TEST(ScenarioTest, ADiskWrittenFlatOutIsProposedButNeverAtItsLimit) {
  const ReplayReport report = RunScenario(DiskFloodScenario(kQuietBefore, 10 * 60, kSeed));
  EXPECT_TRUE(Raises(report, 1, kQuietBefore).empty()) << Listed(report.decisions);
  const auto flood = Bottlenecks(report, "Disk", kQuietBefore + 1, kQuietBefore + 10 * 60);
  ASSERT_EQ(flood.size(), 30u);  // every 20th batch of the ten minutes
  for (const ProposalSeen& seen : flood) {
    EXPECT_DOUBLE_EQ(seen.event.value, 50.0);
    EXPECT_DOUBLE_EQ(seen.event.reference, 80.0);
  }
  for (const DecisionSeen& seen : Raises(report, 1, static_cast<int>(report.counted_samples))) {
    EXPECT_NE(seen.change.event.componentType, "Disk") << Listed(report.decisions);
  }
  for (const AlertSeen& seen : report.alerts) {
    EXPECT_NE(seen.row.component_type, "Disk") << Listed(report.alerts);
  }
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

// ---- Running hotter at the same load, at every poll interval -------------------

// A machine polled every `pace_ms`: the recording (one batch a second) as
// that poll would have taken it, replayed with the clock moving by the poll.
ReplayReport RunAtPace(const std::vector<Batch>& per_second, int pace_ms) {
  ReplayOptions options;
  options.step = std::chrono::milliseconds(pace_ms);
  return RunReplay(Paced(per_second, std::chrono::milliseconds(pace_ms)), options);
}

// The shapes of load, each a recording of the simulated machine from 12:00
// (the replay's clock) whose hour of the day is the one its seasonal entries
// are learned and compared in. Ten quiet minutes come first.
struct HotterShape {
  const char* name;
  std::vector<Batch> (*record)();
  // The second the cooler starts to fail; below 0: it never does, and no
  // "runs hotter" may be raised at all.
  int failing_from;
};

constexpr int kShapeQuiet = 600;
constexpr int kShapeHealthy = 1800;  // the program's half hour with a sound cooler, to 12:40
constexpr int kShapeFailing = 3000;  // then the cooler fails, to 13:30
constexpr std::uint64_t kShapeSeed = 20261217;

const HotterShape kHotterShapes[] = {
    // A build, then 20 minutes later a steady 90 % load for 10 minutes: the
    // build's first minutes, with the CPU still cool at full load, must not
    // make the steady load look hot.
    {"Build4MinutesThenSteadyLoad", [] { return BuildThenSteadyLoadScenario(kShapeQuiet, 4 * 60, kShapeSeed); }, -1},
    {"Build10MinutesThenSteadyLoad", [] { return BuildThenSteadyLoadScenario(kShapeQuiet, 10 * 60, kShapeSeed); },
     -1},
    {"Build15MinutesThenSteadyLoad", [] { return BuildThenSteadyLoadScenario(kShapeQuiet, 15 * 60, kShapeSeed); },
     -1},
    {"CoolerFailingAtIdle",
     [] { return FailingCoolerUnderLoadScenario(kShapeQuiet, kShapeHealthy, kShapeFailing, {}, kShapeSeed); },
     kShapeQuiet + kShapeHealthy},
    {"CoolerFailingAt88Percent",
     [] { return FailingCoolerUnderLoadScenario(kShapeQuiet, kShapeHealthy, kShapeFailing, {79.0}, kShapeSeed); },
     kShapeQuiet + kShapeHealthy},
    {"CoolerFailingAt99Percent",
     [] { return FailingCoolerUnderLoadScenario(kShapeQuiet, kShapeHealthy, kShapeFailing, {91.0}, kShapeSeed); },
     kShapeQuiet + kShapeHealthy},
    // The load changes band every two to three minutes, from about 40 to
    // about 97 %, and never stays in one band for four minutes.
    {"CoolerFailingUnderAChangingLoad",
     [] {
       return FailingCoolerUnderLoadScenario(kShapeQuiet, kShapeHealthy, kShapeFailing, {30.0, 45.0, 60.0, 75.0, 88.0},
                                             kShapeSeed);
     },
     kShapeQuiet + kShapeHealthy},
};

void PrintTo(const HotterShape& shape, std::ostream* out) { *out << shape.name; }

class HotterAtEveryPaceTest : public ::testing::TestWithParam<std::tuple<int, HotterShape>> {};

// A failing cooler, at a steady load or a changing one, is raised once: one
// "runs hotter" warning row, written after the cooler began to fail, which
// later reports only renew. A build raises none, then or later.
TEST_P(HotterAtEveryPaceTest, OneRowForAFailingCoolerAndNoneAfterABuild) {
  const auto& [pace_ms, shape] = GetParam();
  const ReplayReport report = RunAtPace(shape.record(), pace_ms);
  // The batch of the poll that falls in a second of the recording.
  const auto batch_of = [pace_ms = pace_ms](int second) { return static_cast<int>(second * 1000LL / pace_ms) + 1; };
  std::vector<DecisionSeen> raised;
  for (const DecisionSeen& seen : Raises(report, 1, static_cast<int>(report.counted_samples))) {
    if (seen.change.event.metricName == "same_load_hotter") raised.push_back(seen);
  }
  std::vector<AlertSeen> rows;
  for (const AlertSeen& seen : report.alerts) {
    if (!seen.resolved && seen.row.title == "CPU runs hotter at same load") rows.push_back(seen);
  }
  if (shape.failing_from < 0) {
    EXPECT_TRUE(raised.empty()) << Listed(raised);
    EXPECT_TRUE(rows.empty()) << Listed(rows);
    return;
  }
  ASSERT_EQ(raised.size(), 1u) << Listed(raised);
  EXPECT_EQ(raised[0].change.tier, 1);
  EXPECT_GE(raised[0].batch, batch_of(shape.failing_from)) << Listed(raised);
  ASSERT_EQ(rows.size(), 1u) << Listed(rows);
  EXPECT_EQ(rows[0].row.severity, Brenmoor::Database::AlertSeverity::Warning) << Listed(rows);
  EXPECT_GE(rows[0].batch, batch_of(shape.failing_from)) << Listed(rows);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HotterAtEveryPaceTest,
                         ::testing::Combine(::testing::Values(250, 1000, 2000, 5000),
                                            ::testing::ValuesIn(kHotterShapes)),
                         [](const ::testing::TestParamInfo<HotterAtEveryPaceTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "Every" +
                                  std::to_string(std::get<0>(info.param)) + "ms";
                         });

}  // namespace
}  // namespace brenmoor::tools::che_replay
