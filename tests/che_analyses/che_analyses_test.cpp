#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/che_periodic_analyses.h"
#include "Core/che/lstm_network.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_analyses/engine_peer.h"

namespace Brenmoor::CHE {

namespace {

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << "\n" << errors;
  return value;
}

class AnalysesTest : public ::testing::Test {
 protected:
  AnalysesTest() {
    CHEEngineOptions options;
    options.runtime = runtime_;
    options.randomSeed = 7;
    engine_ = std::make_unique<CHEEngine>(options);
  }
  // The detector starts in no state at all; the analyses' context rules
  // are written for a machine whose state is known.
  void SetUp() override {
    peer().EnterState(SystemState::IDLE, runtime_);
    peer().DropAdvisers();
  }

  // A new engine on the same clock, learned far enough that its first raise
  // is an alarm (confidence 0.7744), past the proposals' warm-up.
  void StartLearnedEngine() {
    engine_ = nullptr;
    engine_ = std::make_unique<CHEEngine>(CHEEngineOptions{.runtime = runtime_, .randomSeed = 7});
    SetUp();
    peer().SetLearning(3, 8720);
    runtime_->Advance(std::chrono::seconds(91));
  }
  // One reading of `m` by the engine's worker and the analysis after it.
  void ReadAndAnalyse(const StateMetrics& m) {
    peer().SetMetrics(m);
    engine_->NoteBottleneckReading();
    engine_->RunBottleneckAnalysis(m);
  }

  std::shared_ptr<brenmoor::platform::FakeRuntime> runtime_ = std::make_shared<brenmoor::platform::FakeRuntime>();
  std::unique_ptr<CHEEngine> engine_;
  CHEEngineTestPeer peer() { return CHEEngineTestPeer(*engine_); }
};

StateMetrics Usage(double cpu, double memory, double gpu) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.memory_usage = memory;
  m.gpu_usage = gpu;
  return m;
}

// ---- Bottleneck ---------------------------------------------------------

TEST_F(AnalysesTest, BottleneckOfCpuAtEightyWhileGamingIsEasedByTheWorkload) {
  peer().DropThresholdManager();
  peer().EnterState(SystemState::GAMING, runtime_);
  const BottleneckAnalysis a = engine_->AnalyzeBottlenecksIntelligent(Usage(80, 40, 10));
  EXPECT_EQ(a.bottleneck_type, 1);
  EXPECT_EQ(a.component, "CPU");
  EXPECT_DOUBLE_EQ(a.severity, 48.0);
  EXPECT_EQ(a.recommendation, "CPU usage expected during gaming");
  EXPECT_EQ(a.contributing_factors, std::vector<std::string>{"High CPU utilization"});
  EXPECT_DOUBLE_EQ(a.disk_impact, 10);
  EXPECT_DOUBLE_EQ(a.network_impact, 5);

  // The proposal carries the severity found before the workload eased it.
  BottleneckAnalysis found;
  found.bottleneck_type = 1;
  found.component = "CPU";
  found.severity = 80;
  found.cpu_impact = 80;
  const ProposedEvent e = MakeBottleneckProposal(found, 1.7, 123);
  EXPECT_EQ(e.kind, "bottleneck");
  EXPECT_EQ(e.severity, 2);
  EXPECT_EQ(e.summary, "CPU bottleneck \u2014 80.0% severity");
  EXPECT_EQ(e.GetKey(), "CPU:GLOBAL:cpu_usage");
  EXPECT_EQ(e.metricUnits, "%");
  EXPECT_DOUBLE_EQ(e.value, 80);
  EXPECT_DOUBLE_EQ(e.reference, 85);
  EXPECT_DOUBLE_EQ(e.confidence, 1.0);
  EXPECT_EQ(e.reasons, std::vector<std::string>{"cpu_high"});
  EXPECT_EQ(e.source, "CHE_BottleneckAnalyzer");
  EXPECT_EQ(e.evidence, "");
  EXPECT_EQ(e.createdAt, 123);
  EXPECT_EQ(e.ttlSeconds, 600);
}

// A load the machine's state eases is still proposed, with the figure
// found, as every analysis that finds a bottleneck proposes it: the state
// makes it a sample below the limit, not a load to drop, so a decision that
// is open on it goes on.
TEST_F(AnalysesTest, ALoadTheStateExplainsIsStillProposed) {
  peer().DropThresholdManager();
  std::vector<std::string> proposed;
  engine_->SetProposalObserver([&](const ProposedEvent& e) { proposed.push_back(e.GetKey()); });
  struct Case {
    SystemState state;
    StateMetrics metrics;
    const char* proposal;
  };
  const Case cases[] = {
      {SystemState::COMPILING, Usage(100, 40, 0), "CPU:GLOBAL:cpu_usage"},  // x 0.4, expected
      {SystemState::WORKING, Usage(100, 40, 0), "CPU:GLOBAL:cpu_usage"},
      {SystemState::GAMING, Usage(20, 40, 85), "GPU:GLOBAL:gpu_usage"},  // GPU below 90: x 0.5
      {SystemState::GAMING, Usage(20, 40, 95), "GPU:GLOBAL:gpu_usage"},  // 90 or more is not eased
      {SystemState::COMPILING, Usage(20, 75, 0), "Memory:GLOBAL:memory_usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SystemStateName(static_cast<int>(c.state))) + " " + c.proposal);
    peer().EnterState(c.state, runtime_);
    proposed.clear();
    engine_->AnalyzeBottlenecksIntelligent(c.metrics);
    EXPECT_EQ(proposed, std::vector<std::string>{c.proposal});
  }
}

// The engine reads the machine at every batch and hands its readings to the
// decisions at each analysis (every 20th batch), so persistence is a minute
// at the limit at every poll setting; a page asking for the bottleneck
// report, however often, adds nothing to it. The learning is that of four
// and a half hours at the default pace (confidence 0.7744, enough for an
// alarm); a cycle is the poll setting less 50 ms.
TEST_F(AnalysesTest, TheEnginesReadingsMakeABottleneckPersistentInTimeAtEveryPace) {
  struct Shape {
    const char* name;
    double length;  // seconds of load
    std::function<bool(double)> loaded;
    StateMetrics busy;
    const char* raised;  // the key of the alarm raised; null: none
  };
  const auto always = [](double) { return true; };
  const Shape shapes[] = {
      {"ten minutes of the CPU at 99 %", 600, always, Usage(99, 40, 0), "CPU:GLOBAL:cpu_usage"},
      {"memory at 94 % for ten minutes", 600, always, Usage(12, 94, 0), "Memory:GLOBAL:memory_usage"},
      {"40 s of the CPU at 99 % with a page asking every cycle", 40, always, Usage(99, 40, 0), nullptr},
      {"two bursts of 20 s, 20 s apart", 60, [](double t) { return t < 20 || t >= 40; }, Usage(99, 40, 0), nullptr},
      {"40 s at 99 % and 20 s quiet, for 15 minutes", 900, [](double t) { return std::fmod(t, 60.0) < 40; },
       Usage(99, 40, 0), nullptr},
  };
  for (const std::int64_t pace_ms : {250, 1000, 2000, 5000}) {
    const auto cycle = std::chrono::milliseconds(pace_ms - 50);
    const double cycle_s = std::chrono::duration<double>(cycle).count();
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::to_string(pace_ms) + " ms: " + shape.name);
      StartLearnedEngine();
      const double load_start = 45 * cycle_s + 600;  // after quiet analyses
      const double end = load_start + shape.length + 300;
      std::optional<double> raised_at;
      std::vector<std::string> raised;
      double t = 0;
      for (std::int64_t batch = 1; t < end; ++batch) {
        runtime_->Advance(cycle);
        t += cycle_s;
        const bool loaded = t >= load_start && t < load_start + shape.length && shape.loaded(t - load_start);
        const StateMetrics m = loaded ? shape.busy : Usage(6, 40, 0);
        peer().SetMetrics(m);
        engine_->NoteBottleneckReading();
        if (batch % 20 == 0) engine_->RunBottleneckAnalysis(m);
        if (loaded) engine_->GetBottlenecksJson();  // a page asking
        for (const auto& alarm : engine_->GetActiveAlarms()) {
          if (alarm.event.kind != "bottleneck") continue;
          if (!raised_at) raised_at = t - load_start;
          if (std::find(raised.begin(), raised.end(), alarm.proposalKey) == raised.end()) {
            raised.push_back(alarm.proposalKey);
          }
        }
        for (const auto& warning : engine_->GetEarlyWarnings()) {
          EXPECT_NE(warning.event.kind, "bottleneck") << "an early warning " << t - load_start << " s into the load";
        }
      }
      if (shape.raised == nullptr) {
        EXPECT_TRUE(raised.empty()) << raised.front() << " raised " << *raised_at << " s into the load";
        continue;
      }
      EXPECT_EQ(raised, std::vector<std::string>{shape.raised});
      ASSERT_TRUE(raised_at);
      // A minute from the first reading of the load, then the next analysis.
      EXPECT_GE(*raised_at, 60.0);
      EXPECT_LE(*raised_at, 60.0 + 21 * cycle_s);
    }
  }
}

// A reading covers the gap since the reading before it, as the collector's
// averages do, but a gap longer than half as much again as the one before
// it (a paused service, a stalled worker) counts only as long as that one:
// the first reading after it is never a long run on its own. Quiet
// readings at the poll, the pause, then the CPU at 99 % at the poll with an
// analysis at every reading; the alarm rises at the loaded reading (counted
// from 1) where the loaded readings cover a minute, the first reaching one
// poll back (the learning gives confidence 0.7744, an alarm at once).
TEST_F(AnalysesTest, AReadingAfterALongGapCoversOnlyAPoll) {
  struct Case {
    const char* name;
    std::int64_t pace_ms;
    std::int64_t pause_s;
    int raised_at;
  };
  const Case cases[] = {
      // 1 s from 1 s before the first to the 60th: 60 s.
      {"1-s polls after a 10-minute pause", 1000, 600, 60},
      // 5 s before the first to the 12th: 60 s.
      {"5-s polls after a 2-minute stall", 5000, 120, 12},
      // One poll is the minute.
      {"60-s polls after a 10-minute pause", 60000, 600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLearnedEngine();
    for (int i = 0; i < 20; ++i) {
      runtime_->Advance(std::chrono::milliseconds(c.pace_ms));
      ReadAndAnalyse(Usage(6, 40, 0));
    }
    runtime_->Advance(std::chrono::seconds(c.pause_s));
    int raised = 0;
    for (int n = 1; n <= 80 && raised == 0; ++n) {
      if (n > 1) runtime_->Advance(std::chrono::milliseconds(c.pace_ms));
      ReadAndAnalyse(Usage(99, 40, 0));
      if (!engine_->GetActiveAlarms().empty()) raised = n;
    }
    EXPECT_EQ(raised, c.raised_at);
  }
}

// Where a run begins, a 60-s reading at the limit vouches only for the part
// of its minute that its rise from the quiet 6 % shows (the lower of the two
// readings before it): a load at 99 % for f of the minute reads 6 + 93 f,
// and vouches for (93 f) / 94 of it. The run is a minute once what the
// readings vouch for covers 60 s, less a twentieth of a poll (3 s). After
// 20 quiet readings, the CPU's figures at each 60-s poll; the alarm rises
// at the loaded reading (counted from 1).
TEST_F(AnalysesTest, TheReadingWhereARunBeginsVouchesForThePartItsRiseShows) {
  struct Case {
    const char* name;
    std::vector<double> cpu;
    int raised_at;  // 0: never
  };
  const Case cases[] = {
      // 50 s of 99 %: 6 + 93 x 50 / 60 = 83.5, at the limit (83.3), vouches
      // for 77.5 / 94 x 60 = 49.5 s; the quiet minute after ends the run.
      {"50 s at the limit in one poll", {83.5, 6, 6}, 0},
      // From the poll on: 99 vouches for 93 / 94 x 60 = 59.4 s, a minute.
      {"ten minutes from a poll", {99, 99, 99}, 1},
      // From 6 s into a poll: 89.7 vouches for 83.7 / 94 x 60 = 53.4 s, the
      // next reading for its whole minute.
      {"ten minutes from 6 s into a poll", {89.7, 99, 99}, 2},
      // At 97 % from 12 s into a poll: 6 + 91 x 0.8 = 78.8 is below the
      // limit; 97 rose 91 from the quiet 6 and vouches for 91 / 94 x 60 =
      // 58.1 s, within 3 s of the minute.
      {"ten minutes at 97 % from 12 s into a poll", {78.8, 97, 97}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLearnedEngine();
    const auto read = [&](double cpu) {
      runtime_->Advance(std::chrono::seconds(60));
      ReadAndAnalyse(Usage(cpu, 40, 0));
    };
    for (int i = 0; i < 20; ++i) read(6);
    int raised = 0;
    for (std::size_t n = 0; n < c.cpu.size() && raised == 0; ++n) {
      read(c.cpu[n]);
      if (!engine_->GetActiveAlarms().empty()) raised = static_cast<int>(n) + 1;
    }
    EXPECT_EQ(raised, c.raised_at);
  }
}

TEST_F(AnalysesTest, BottleneckChoiceAndIdleContext) {
  peer().DropThresholdManager();
  struct Case {
    StateMetrics metrics;
    int type;
    const char* component;
    double severity;
    const char* recommendation;
  };
  StateMetrics disk = Usage(10, 10, 10);
  disk.disk_write_speed = 150;  // above 100: disk pressure 50
  StateMetrics link = Usage(10, 10, 10);
  link.network_upload = 120;  // above 100: utilisation 30, not above 30
  const char* idle = "Unexpected resource usage during idle state - investigate background processes";
  const Case cases[] = {
      {Usage(50, 60, 50), 0, "None", 0, ""},          // every test is strict
      {Usage(50, 61, 0), 2, "Memory", 91.5, idle},    // 61 x 1.5 while idle
      {Usage(70, 0, 70), 1, "CPU", 100, idle},        // a tie keeps CPU; 105 capped
      {Usage(90, 0, 0), 1, "CPU", 100, idle},         // 135 capped
      {disk, 4, "Disk", 75, idle},        // 50 x 1.5
      {link, 0, "None", 0, ""},           // 30 is no network bottleneck
  };
  for (const Case& c : cases) {
    const BottleneckAnalysis a = engine_->AnalyzeBottlenecksIntelligent(c.metrics);
    SCOPED_TRACE(c.component);
    EXPECT_EQ(a.bottleneck_type, c.type);
    EXPECT_EQ(a.component, c.component);
    EXPECT_DOUBLE_EQ(a.severity, c.severity);
    EXPECT_EQ(a.recommendation, c.recommendation);
    EXPECT_EQ(a.contributing_factors.empty(), c.type == 0);
  }
}

// A drive's pressure is 50 when either of its rates is above 100 MB/s, else
// 10; a link's utilisation 30 when either rate is above 100 Mbit/s, else 5.
// Two levels whatever the rate: a nightly backup at 150 MB/s weighs as much
// as a drive written at 480 MB/s.
TEST_F(AnalysesTest, DiskAndNetworkImpactsAreTheirTwoLevels) {
  struct Case {
    double disk_read, disk_write, download, upload;
    double disk_impact, network_impact;
    int type;
    double severity;  // while idle: x 1.5
  };
  const Case cases[] = {
      {0, 0, 0, 0, 10, 5, 0, 0},
      {100, 40, 100, 3, 10, 5, 0, 0},           // 100 is not above 100
      {110, 45, 3, 101, 50, 30, 4, 75},         // read above 100; upload above 100
      {3, 150, 2, 267, 50, 30, 4, 75},          // the nightly backup's 150 MB/s
      {3, 480, 1000, 2, 50, 30, 4, 75},         // flat out, a saturated link
      {0, 0, 20 * 2.4, 0, 10, 5, 0, 0},         // twenty times a desktop's traffic
  };
  for (const Case& c : cases) {
    StateMetrics m = Usage(10, 10, 10);
    m.disk_read_speed = c.disk_read;
    m.disk_write_speed = c.disk_write;
    m.network_download = c.download;
    m.network_upload = c.upload;
    const BottleneckAnalysis a = engine_->AnalyzeBottlenecksIntelligent(m);
    SCOPED_TRACE(std::to_string(c.disk_write) + " MB/s, " + std::to_string(c.download) + " Mbit/s");
    EXPECT_DOUBLE_EQ(a.disk_impact, c.disk_impact);
    EXPECT_DOUBLE_EQ(a.network_impact, c.network_impact);
    EXPECT_EQ(a.bottleneck_type, c.type);
    EXPECT_DOUBLE_EQ(a.severity, c.severity);
  }
  // The proposal of a drive at 150 MB/s: value 50 against its reference of
  // 80, so never at its limit (0.98 x 80 = 78.4), and severity 1 (50 is at
  // least 35, below 70).
  BottleneckAnalysis backup;
  backup.bottleneck_type = 4;
  backup.component = "Disk";
  backup.severity = 50;
  backup.disk_impact = 50;
  const ProposedEvent e = MakeBottleneckProposal(backup, 0.9, 1);
  EXPECT_EQ(e.summary, "Disk bottleneck \u2014 50.0% severity");
  EXPECT_DOUBLE_EQ(e.value, 50);
  EXPECT_DOUBLE_EQ(e.reference, 80);
  EXPECT_EQ(e.severity, 1);
}

TEST(AnalysisTextTest, LongTextsAreCutTo255) {
  EXPECT_EQ(LimitAnalysisText(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(LimitAnalysisText(std::string(256, 'a')), std::string(252, 'a') + "...");
  EXPECT_EQ(SystemStateName(2), "GAMING");
  EXPECT_EQ(SystemStateName(8), "UNKNOWN");
  EXPECT_EQ(SystemStateName(-1), "UNKNOWN");
}

// ---- Health report ----------------------------------------------------------

TEST_F(AnalysesTest, HealthReportOfTheWorkedExamples) {
  struct Case {
    double cpu, cpu_temp, memory, gpu, gpu_temp;
    double cpu_h, memory_h, gpu_h, thermal_h, overall;
    int status;
    std::vector<std::string> degrading, critical;
    std::vector<std::string> first_lines;
  };
  const Case cases[] = {
      {40, 75, 50, 20, 65, 78, 85, 94, 60, 85.3, 0, {"Thermal"}, {}, {"WARNING: Monitor degradation in Thermal"}},
      {40, 40, 0, 0, 40, 88, 100, 100, 95, 95.5, 0, {}, {}, {}},
      {100, 95, 0, 0, 40, 20, 100, 100, 30, 72, 1, {"CPU", "Thermal"}, {"CPU"},
       {"CRITICAL: Immediate attention needed for CPU", "WARNING: Monitor degradation in CPU",
        "WARNING: Monitor degradation in Thermal"}},
      {40, 70, 0, 0, 70, 88, 100, 100, 80, 94, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    StateMetrics m = Usage(c.cpu, c.memory, c.gpu);
    m.cpu_temperature = c.cpu_temp;
    m.gpu_temperature = c.gpu_temp;
    const SystemHealthReport r = engine_->GenerateIntelligentHealthReport(m);
    SCOPED_TRACE(c.overall);
    EXPECT_DOUBLE_EQ(r.cpu_health, c.cpu_h);
    EXPECT_DOUBLE_EQ(r.memory_health, c.memory_h);
    EXPECT_DOUBLE_EQ(r.gpu_health, c.gpu_h);
    EXPECT_DOUBLE_EQ(r.storage_health, 100);
    EXPECT_DOUBLE_EQ(r.network_health, 90);
    EXPECT_DOUBLE_EQ(r.thermal_health, c.thermal_h);
    EXPECT_NEAR(r.overall_health, c.overall, 1e-9);
    EXPECT_NEAR(r.degradation_rate, (100 - c.overall) / 100, 1e-9);
    EXPECT_EQ(r.system_status, c.status);
    // The CPU at 95 degrees while idle is also predicted at risk (0.95):
    // a late critical entry after the health-based ones.
    std::vector<std::string> critical = c.critical;
    if (c.cpu_temp > 90) critical.push_back("CPU");
    EXPECT_EQ(r.degrading_components, c.degrading);
    EXPECT_EQ(r.critical_components, critical);
    ASSERT_GE(r.recommendations.size(), c.first_lines.size() + 5);
    for (std::size_t i = 0; i < c.first_lines.size(); ++i) EXPECT_EQ(r.recommendations[i], c.first_lines[i]);
    // A fresh engine has learned nothing yet.
    const std::size_t n = c.first_lines.size();
    EXPECT_EQ(r.recommendations[n], "AI system still learning - assessment improving over time");
    EXPECT_EQ(r.recommendations[n + 1], "Learning Progress: 0%");
    EXPECT_EQ(r.recommendations[n + 2], "Patterns Learned: 0");
    EXPECT_EQ(r.recommendations[n + 3].rfind("False Positive Rate: ", 0), 0u);
    EXPECT_EQ(r.recommendations[n + 4], "Current State: IDLE");
  }
}

TEST_F(AnalysesTest, HealthReportNamesTheRiskAndTheBottleneck) {
  peer().DropThresholdManager();
  std::vector<std::string> proposed;
  engine_->SetProposalObserver([&](const ProposedEvent& event) {
    if (event.kind != "che_anomaly") proposed.push_back(event.kind);
  });
  StateMetrics m = Usage(90, 10, 10);
  m.cpu_temperature = 93;
  const SystemHealthReport r = engine_->GenerateIntelligentHealthReport(m);
  // The report reads the CPU's risk and bottleneck without proposing them:
  // the periodic run that asks for the report has proposed both already.
  EXPECT_TRUE(proposed.empty());
  // One periodic run, in the worker's order: each analysis proposes once.
  engine_->RunBottleneckAnalysis(m);
  engine_->RunFailurePrediction(m);
  engine_->RunDegradationAnalysis(m);
  EXPECT_EQ(proposed, (std::vector<std::string>{"bottleneck", "failure_risk"}));
  const auto has = [&](const std::string& line) {
    return std::find(r.recommendations.begin(), r.recommendations.end(), line) != r.recommendations.end();
  };
  // The assessment leaves its recommendation empty.
  EXPECT_TRUE(has("CPU:  (Risk: 95%, Confidence: 50%)"));
  EXPECT_TRUE(has("Bottleneck: CPU (100% severity)"));
  EXPECT_TRUE(has("Unexpected resource usage during idle state - investigate background processes"));
}

// ---- Component failure risk -----------------------------------------------

TEST_F(AnalysesTest, CpuAtNinetyThreeWhileIdleIsProposedAsCriticalRisk) {
  StateMetrics m;
  m.cpu_temperature = 93;
  const FailurePrediction p = engine_->PredictFailureIntelligent(m, "CPU");
  EXPECT_EQ(p.component_id, "CPU");
  EXPECT_DOUBLE_EQ(p.failure_probability, 0.95);
  EXPECT_DOUBLE_EQ(p.confidence, 0.5);
  EXPECT_EQ(p.time_to_failure_hours, 168);
  EXPECT_EQ(p.warning_factors, std::vector<std::string>{"Critical temperature"});
  EXPECT_EQ(p.risk_factors, std::vector<std::string>{"High temperature during idle state"});
  EXPECT_TRUE(p.recommendation.empty());

  const ProposedEvent e = MakeFailureRiskProposal(p, 99);
  EXPECT_EQ(e.kind, "failure_risk");
  EXPECT_EQ(e.GetKey(), "CPU:CPU:failure_probability");
  EXPECT_EQ(e.metricUnits, "ratio");
  EXPECT_DOUBLE_EQ(e.value, 0.95);
  EXPECT_DOUBLE_EQ(e.reference, 0.5);
  EXPECT_EQ(e.severity, 2);
  EXPECT_DOUBLE_EQ(e.confidence, 0.5);
  EXPECT_EQ(e.summary, "CPU failure risk");
  EXPECT_EQ(e.evidence, "Factors: High temperature during idle state");
  EXPECT_EQ(e.reasons, p.risk_factors);
  EXPECT_EQ(e.source, "CHE_FailurePredictor");
  EXPECT_EQ(e.ttlSeconds, 43200);
}

// The engine's failure predictor answers for a component with its own
// engine's assessment: the same idle-state risk as above.
TEST_F(AnalysesTest, FailurePredictorAnswersForAComponentWithItsEnginesAssessment) {
  StateMetrics m;
  m.cpu_temperature = 93;
  const FailurePrediction p = peer().Predictor().PredictComponentFailure(m, "CPU");
  EXPECT_EQ(p.component_id, "CPU");
  EXPECT_DOUBLE_EQ(p.failure_probability, 0.95);
  EXPECT_EQ(p.time_to_failure_hours, 168);
  EXPECT_EQ(p.risk_factors, std::vector<std::string>{"High temperature during idle state"});
}

// The same reading on an engine with all its advisers: the alert pipeline's
// second opinion rejects the risk at its correlation stage and halves it, and
// a fresh LSTM (no accuracy yet) leaves the detector confidence low.
TEST_F(AnalysesTest, CpuAtNinetyThreeWhileIdleIsTemperedByThePipelineAndTheConfidence) {
  CHEEngineOptions options;
  options.runtime = runtime_;
  options.randomSeed = 7;
  CHEEngine engine(options);
  CHEEngineTestPeer(engine).EnterState(SystemState::IDLE, runtime_);
  StateMetrics m;
  m.cpu_temperature = 93;
  const FailurePrediction p = engine.PredictFailureIntelligent(m, "CPU");
  EXPECT_DOUBLE_EQ(p.failure_probability, 0.95 * 0.5 * 0.7);
  EXPECT_DOUBLE_EQ(p.confidence, 0.2);  // (0.2 x 50 + 0.2 x 50) / 100
  EXPECT_EQ(p.warning_factors, (std::vector<std::string>{"Critical temperature",
                                                         "Pipeline validation: monitoring required",
                                                         "Low ML confidence - needs more data"}));
}

TEST_F(AnalysesTest, FailureRiskRulesPerComponent) {
  struct Case {
    const char* component;
    StateMetrics metrics;
    double probability;
    int hours;
  };
  StateMetrics memory;
  memory.memory_usage = 96;
  StateMetrics cpu90;
  cpu90.cpu_temperature = 90;
  StateMetrics gpu;
  gpu.gpu_temperature = 90;
  StateMetrics hot;
  hot.cpu_temperature = 99;
  hot.gpu_temperature = 99;
  hot.memory_usage = 99;
  const Case cases[] = {
      {"Disk", hot, 0, 8760},
      {"Network", hot, 0, 8760},
      {"Memory", memory, 0.3, 1440},
      {"CPU", cpu90, 0.6, 720},  // the high-temperature rule, then x1.5 while idle
      {"GPU", gpu, 0.5, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    const FailurePrediction p = engine_->PredictFailureIntelligent(c.metrics, c.component);
    EXPECT_NEAR(p.failure_probability, c.probability, 1e-12);
    EXPECT_EQ(p.time_to_failure_hours, c.hours);
  }
  // Severity codes at the proposal edges.
  FailurePrediction edge;
  edge.component_id = "GPU";
  edge.failure_probability = 0.5;
  EXPECT_EQ(MakeFailureRiskProposal(edge, 0).severity, 1);
  EXPECT_EQ(MakeFailureRiskProposal(edge, 0).evidence, "");
  edge.failure_probability = 0.7;
  EXPECT_EQ(MakeFailureRiskProposal(edge, 0).severity, 2);
}

TEST_F(AnalysesTest, LearnedBaselineTempersOrRaisesTheRisk) {
  StateMetrics m;
  m.cpu_temperature = 93;
  // Health 5 (risk 0.95) is what this machine usually shows.
  peer().SetLearnedBaseline("CPU_health", 5, 10, 501);
  FailurePrediction p = engine_->PredictFailureIntelligent(m, "CPU");
  EXPECT_NEAR(p.failure_probability, 0.76, 1e-12);
  EXPECT_EQ(p.warning_factors.back(), "Within baseline normal range");
  // Far from a healthy baseline: raised, capped at 0.95.
  peer().SetLearnedBaseline("CPU_health", 90, 10, 501);
  p = engine_->PredictFailureIntelligent(m, "CPU");
  EXPECT_NEAR(p.failure_probability, 0.95, 1e-12);
  EXPECT_EQ(p.risk_factors.back(), "Significant deviation from baseline");
  // Too few samples: not consulted.
  peer().SetLearnedBaseline("CPU_health", 5, 10, 500);
  p = engine_->PredictFailureIntelligent(m, "CPU");
  EXPECT_NEAR(p.failure_probability, 0.95, 1e-12);
}

// A small model, its weights drawn from a fixed seed.
class LstmPeekTest : public ::testing::Test {
 protected:
  static constexpr int kInputs = 14;
  static constexpr int kSteps = 5;

  void SetUp() override {
    LSTMNetworkOptions options;
    options.runtime = runtime_;
    options.seed = 3;
    lstm_ = std::make_unique<LSTMNetwork>(options);
    LSTMConfig config;
    config.input_size = kInputs;
    config.hidden_size = 8;
    config.latent_size = 4;
    config.sequence_length = kSteps;
    ASSERT_TRUE(lstm_->Initialize(config));
  }

  std::shared_ptr<brenmoor::platform::FakeRuntime> runtime_ = std::make_shared<brenmoor::platform::FakeRuntime>();
  std::unique_ptr<LSTMNetwork> lstm_;
};

TEST_F(LstmPeekTest, ReadingTheScoreFeedsNothingToTraining) {
  LSTMNetwork& lstm = *lstm_;
  StateMetrics m = Usage(50, 40, 30);
  const std::size_t errors_before = lstm.autoencoder()->error_window().Size();
  for (int i = 0; i < 50; ++i) {
    const double score = lstm.PeekAnomalyScore(m);
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 100.0);
  }
  EXPECT_EQ(lstm.GetSampleCount(), 0);
  EXPECT_EQ(lstm.trainer()->WindowSize(), 0u);
  EXPECT_EQ(lstm.autoencoder()->error_window().Size(), errors_before);
  // The scoring entry, by contrast, does feed it.
  lstm.GetAnomalyScore(m);
  EXPECT_EQ(lstm.GetSampleCount(), 1);
  EXPECT_EQ(lstm.trainer()->WindowSize(), 1u);
}

// The error compares the sample's one step with the first step of the
// reconstruction, so decoding the others must not change it: with the
// threshold at twice the error of a full decode, the score is 50 exactly.
TEST_F(LstmPeekTest, TheScoreIsThatOfAFullReconstruction) {
  LSTMAutoencoder& model = *lstm_->autoencoder();
  const StateMetrics m = Usage(70, 20, 55);
  const LSTMSequence sample{LSTMAutoencoder::ScoringFeatures(m, kInputs)};
  const LSTMSequence full = model.Decode(model.Encode(sample, false), false);
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kSteps));
  const double error = LSTMAutoencoder::MeanSquaredError(sample, full);
  ASSERT_GT(error, 0.0);
  model.set_anomaly_threshold(2.0 * error);

  EXPECT_EQ(lstm_->PeekAnomalyScore(m), 50.0);
  EXPECT_EQ(lstm_->GetAnomalyScore(m), 50.0);
  EXPECT_EQ(model.error_window().Errors().back(), error);
}

// ---- Periodic grading --------------------------------------------------------

AnomalyIdSource Ids() {
  return [n = 0]() mutable { return "id" + std::to_string(++n); };
}

TEST(PeriodicGradingTest, BottleneckSeverities) {
  struct Case {
    double severity;
    std::size_t warnings, alerts;
    const char* level;
    double deviation;
  };
  const Case cases[] = {
      {50, 0, 0, "", 0}, {70, 1, 0, "low", 0.0}, {70.5, 1, 0, "notice", 0.85 - 0.705},
      {85, 0, 1, "warning", 0}, {95, 0, 1, "critical", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    BottleneckAnalysis a;
    a.component = "CPU";
    a.bottleneck_type = 1;
    a.severity = c.severity;
    a.recommendation = "close things";
    a.contributing_factors = {"High CPU utilization"};
    const AnalysisFindings f = GradeBottleneck(a, 0.5, Ids(), 1000);
    ASSERT_EQ(f.warnings.size(), c.warnings);
    ASSERT_EQ(f.alerts.size(), c.alerts);
    if (c.warnings == 1) {
      const auto& w = f.warnings[0];
      EXPECT_EQ(w.severity, c.level);
      EXPECT_EQ(w.detector, "BOTTLENECK_ANALYZER");
      EXPECT_NEAR(w.deviation, c.deviation, 1e-12);
      EXPECT_EQ(w.timestamp, 1000);
      if (c.severity > 70) {
        EXPECT_EQ(w.description, "[EARLY WARNING] [BOTTLENECK ANALYZER] System bottleneck detected in CPU");
        EXPECT_DOUBLE_EQ(w.confidence, 0.5);
        EXPECT_EQ(w.details, a.contributing_factors);
      } else {
        EXPECT_EQ(w.description, "[BOTTLENECK ANALYZER] CPU showing moderate bottleneck: 70.0% severity");
        EXPECT_DOUBLE_EQ(w.confidence, 0.45);
        EXPECT_EQ(w.details, std::vector<std::string>{"close things"});
      }
    }
    if (c.alerts == 1) {
      EXPECT_EQ(f.alerts[0].severity, c.level);
      EXPECT_EQ(f.alerts[0].evidence, a.contributing_factors);
      EXPECT_EQ(f.alerts[0].recommendation, "close things");
    }
  }
}

TEST(PeriodicGradingTest, OverallHealthLevels) {
  struct Case {
    double health;
    std::size_t warnings, alerts;
  };
  const Case cases[] = {{85, 0, 0}, {70, 1, 0}, {65, 1, 1}, {55, 0, 1}, {49.9, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    SystemHealthReport r;
    r.overall_health = c.health;
    const AnalysisFindings f = GradeHealthReport(r, Ids(), 5);
    ASSERT_EQ(f.warnings.size(), c.warnings);
    ASSERT_EQ(f.alerts.size(), c.alerts);
  }
  SystemHealthReport r;
  r.overall_health = 70;
  AnalysisFindings f = GradeHealthReport(r, Ids(), 5);
  EXPECT_DOUBLE_EQ(f.warnings[0].score, 0.3);
  EXPECT_DOUBLE_EQ(f.warnings[0].deviation, 0.0);
  EXPECT_EQ(f.warnings[0].details, std::vector<std::string>{"System health: 70.000000%"});
  EXPECT_EQ(f.warnings[0].description,
            "[DEGRADATION SCORER] System showing signs of degradation: 70.0% health remaining");
  r.overall_health = 65;
  f = GradeHealthReport(r, Ids(), 5);
  EXPECT_EQ(f.warnings[0].id, f.alerts[0].id);
  EXPECT_DOUBLE_EQ(f.warnings[0].threshold, 0.6);
  EXPECT_NEAR(f.warnings[0].deviation, 0.25, 1e-12);
  EXPECT_EQ(f.alerts[0].severity, "notice");
  // The alert carries the overall figure and the failing components, so a
  // loss of health backed by a component passes the two-line filter.
  EXPECT_EQ(f.alerts[0].evidence, std::vector<std::string>{"System health: 65.000000%"});
  r.overall_health = 49.9;
  r.critical_components = {"CPU"};
  r.degrading_components = {"Memory"};
  f = GradeHealthReport(r, Ids(), 5);
  EXPECT_EQ(f.alerts[0].severity, "critical");
  EXPECT_DOUBLE_EQ(f.alerts[0].confidence, 0.9);
  EXPECT_EQ(f.alerts[0].evidence, (std::vector<std::string>{"System health: 49.900000%", "Critical component: CPU",
                                                            "Degrading component: Memory"}));
  // A health that is not a number grades as nothing rather than as critical.
  r.overall_health = std::numeric_limits<double>::quiet_NaN();
  f = GradeHealthReport(r, Ids(), 5);
  EXPECT_TRUE(f.alerts.empty());
  EXPECT_TRUE(f.warnings.empty());
}

TEST(PeriodicGradingTest, FailurePredictionPaths) {
  FailurePrediction p;
  p.component_id = "CPU";
  p.failure_probability = 0.5;
  p.confidence = 0.6;
  p.time_to_failure_hours = 8760;
  AnalysisFindings f = GradeFailurePrediction("CPU", p, Ids(), 5);
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_TRUE(f.alerts.empty());
  EXPECT_EQ(f.warnings[0].severity, "medium");
  EXPECT_NEAR(f.warnings[0].deviation, 0.1, 1e-12);
  EXPECT_EQ(f.warnings[0].description, "[FAILURE PREDICTOR] CPU showing early warning signs: 50.0% failure risk");

  p.failure_probability = 0.7;
  p.confidence = 0.7;
  p.time_to_failure_hours = 100;
  f = GradeFailurePrediction("CPU", p, Ids(), 5);
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_TRUE(f.alerts.empty());
  EXPECT_EQ(f.warnings[0].description, "[EARLY WARNING (< 1 week)] CPU failure risk: < 1 week");
  EXPECT_EQ(f.warnings[0].severity, "warning");

  p.failure_probability = 0.9;
  p.confidence = 0.9;
  p.time_to_failure_hours = 8760;
  p.warning_factors = {"hot"};
  p.recommended_actions = {"clean the fan"};
  p.risk_factors = {"old"};
  f = GradeFailurePrediction("CPU", p, Ids(), 5);
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_TRUE(f.warnings.empty());
  EXPECT_EQ(f.alerts[0].description, "[HIGH RISK] CPU long-term degradation trend");
  EXPECT_EQ(f.alerts[0].evidence, (std::vector<std::string>{"old", "WARNING: hot", "???? clean the fan"}));

  for (const double probability : {0.3, 0.15}) {
    p.failure_probability = probability;
    f = GradeFailurePrediction("CPU", p, Ids(), 5);
    EXPECT_TRUE(f.alerts.empty());
    EXPECT_TRUE(f.warnings.empty());
  }
}

// ---- Reports as JSON ---------------------------------------------------------

const std::string kHostile = "say \"hi\" \\ back\nline\ttab\x01\x1f end";

TEST(AnalysisJsonTest, TextsAreEscapedAndNonFiniteNumbersAreZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  BottleneckAnalysis a;
  a.component = kHostile;
  a.severity = 61.5;
  a.cpu_impact = nan;
  a.memory_impact = inf;
  a.gpu_impact = -inf;
  a.recommendation = kHostile;
  a.contributing_factors = {kHostile, "plain"};
  std::string text = BottlenecksJson(a, nan);
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  Json::Value json = Parse(text);
  const Json::Value& b = json["bottlenecks"][0];
  EXPECT_EQ(b["component"].asString(), kHostile);
  EXPECT_EQ(b["recommendation"].asString(), kHostile);
  EXPECT_EQ(b["contributing_factors"][0].asString(), kHostile);
  EXPECT_DOUBLE_EQ(b["severity"].asDouble(), 61.5);
  EXPECT_DOUBLE_EQ(b["cpu_impact"].asDouble(), 0);
  EXPECT_DOUBLE_EQ(b["memory_impact"].asDouble(), 0);
  EXPECT_DOUBLE_EQ(b["confidence"].asDouble(), 0);
  EXPECT_EQ(b["bottleneck_type"].asString(), "0");

  SystemHealthReport r;
  r.overall_health = nan;
  r.cpu_health = -inf;
  r.memory_health = 1234567;
  text = DegradationJson(r);
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  json = Parse(text);
  EXPECT_DOUBLE_EQ(json["degradation"]["overall_health"].asDouble(), 0);
  EXPECT_DOUBLE_EQ(json["degradation"]["components"]["cpu_health"].asDouble(), 0);
  EXPECT_NE(text.find("\"memory_health\":1.23457e+06"), std::string::npos) << text;

  FailurePrediction p;
  p.component_id = kHostile;
  p.failure_probability = 0.5;
  p.confidence = nan;
  p.recommendation = kHostile;
  p.risk_factors = {kHostile};
  text = PredictionsJson({{"Disk", p}});
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  json = Parse(text);
  EXPECT_EQ(json["predictions"][0]["component_id"].asString(), kHostile);
  EXPECT_EQ(json["predictions"][0]["risk_factors"][0].asString(), kHostile);
  EXPECT_DOUBLE_EQ(json["predictions"][0]["confidence"].asDouble(), 0);
}

TEST(AnalysisJsonTest, OnlyFindingsAreListed) {
  EXPECT_EQ(BottlenecksJson(BottleneckAnalysis{}, 0.5), "{\"bottlenecks\":[]}");
  FailurePrediction at_limit;
  at_limit.failure_probability = 0.1;
  FailurePrediction disk;
  disk.component_id = "Disk";
  disk.failure_probability = 0.25;
  disk.time_to_failure_hours = 2000;
  disk.is_critical = true;
  const Json::Value json = Parse(PredictionsJson({{"CPU", at_limit}, {"Memory", at_limit}, {"Disk", disk}}));
  ASSERT_EQ(json["predictions"].size(), 1u);
  EXPECT_EQ(json["predictions"][0]["component_type"].asString(), "Disk");
  EXPECT_EQ(json["predictions"][0]["time_to_failure_hours"].asInt(), 2000);
  EXPECT_TRUE(json["predictions"][0]["is_critical"].asBool());
}

TEST_F(AnalysesTest, EngineReportsCarryTheLatestFigures) {
  StateMetrics m = Usage(90, 50, 20);
  m.cpu_temperature = 93;
  m.gpu_temperature = 60;
  peer().SetMetrics(m);

  Json::Value json = Parse(engine_->GetBottlenecksJson());
  ASSERT_EQ(json["bottlenecks"].size(), 1u);
  EXPECT_EQ(json["bottlenecks"][0]["component"].asString(), "CPU");
  EXPECT_DOUBLE_EQ(json["bottlenecks"][0]["cpu_impact"].asDouble(), 90);

  json = Parse(engine_->GetDegradationJson());
  // cpu 100 - 27 - 46 = 27; overall 0.25*27 + 0.2*85 + 0.2*94 + 15 + 9 + 3
  EXPECT_DOUBLE_EQ(json["degradation"]["components"]["cpu_health"].asDouble(), 27);
  EXPECT_NEAR(json["degradation"]["overall_health"].asDouble(), 69.55, 1e-9);
  EXPECT_EQ(json["degradation"]["system_status"].asString(), "2");

  json = Parse(engine_->GetPredictionsJson());
  ASSERT_EQ(json["predictions"].size(), 1u);
  EXPECT_EQ(json["predictions"][0]["component_type"].asString(), "CPU");
  EXPECT_DOUBLE_EQ(json["predictions"][0]["failure_probability"].asDouble(), 0.95);

  json = Parse(engine_->GetCloudStatsJson());
  EXPECT_FALSE(json["cloud_ok"].asBool());
  EXPECT_EQ(json["conn_last_ok_ms"].asInt64(), 0);
  EXPECT_TRUE(json.isMember("hour_of_day"));
  EXPECT_EQ(json["opp_sent_today"].asInt(), 0);

  EXPECT_EQ(engine_->GetProcessSignaturesJson(20), "");
  EXPECT_TRUE(engine_->GetRecommendations().empty());
}

// Web requests run the analyses on their own threads while the worker
// replaces the metrics and runs the periodic ones.
TEST_F(AnalysesTest, ReportsRunConcurrentlyWithThePeriodicAnalyses) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([this] {
      for (int i = 0; i < 20; ++i) {
        Parse(engine_->GetDegradationJson());
        Parse(engine_->GetBottlenecksJson());
        Parse(engine_->GetPredictionsJson());
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    StateMetrics m = Usage(40 + i * 3, 50, 20);
    m.cpu_temperature = 60 + i * 2;
    peer().SetMetrics(m);
    peer().SetLearnedBaseline("CPU_health", 50, 5, 600);
    engine_->RunBottleneckAnalysis(m);
    engine_->RunFailurePrediction(m);
    engine_->RunDegradationAnalysis(m);
  }
  for (auto& reader : readers) reader.join();
}

TEST_F(AnalysesTest, ReportsWithoutTheirAnalyzersAreTheFixedTexts) {
  peer().DropAnalyzers();
  EXPECT_EQ(engine_->GetBottlenecksJson(), "{\"bottlenecks\":[]}");
  EXPECT_EQ(engine_->GetDegradationJson(),
            "{\"degradation\":{\"overall_health\":100,\"system_status\":\"Healthy\",\"components\":{}}}");
  EXPECT_EQ(engine_->GetPredictionsJson(), "{\"predictions\":[]}");
  // The periodic analyses return at once.
  engine_->RunBottleneckAnalysis(Usage(99, 99, 99));
  engine_->RunFailurePrediction(Usage(99, 99, 99));
  engine_->RunDegradationAnalysis(Usage(99, 99, 99));
}

}  // namespace
}  // namespace Brenmoor::CHE
