#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/che/alert_pipeline.h"
#include "Core/che/che_engine.h"
#include "Core/che/feedback_learning.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"

namespace Brenmoor::CHE {

// Reaches the engine's alert-side lists and counters, and stands in for the
// decision manager.
class CHEEngineTestPeer {
 public:
  explicit CHEEngineTestPeer(CHEEngine& engine) : engine_(engine) {}

  // The second argument tells the handler whether a new decision may be opened. An empty function
  // stands for a missing decision manager.
  void SetDecisionHandler(std::function<Decision(const ProposedEvent&, bool may_open)> handler) {
    engine_.decision_handler_ = std::move(handler);
  }
  // A stand-in that answers refreshes and proposals alike.
  void SetProposalHandler(std::function<Decision(const ProposedEvent&)> handler) {
    // The wrapper is itself never empty, even around an empty handler, so the case without a
    // decision manager has to be set up through SetDecisionHandler.
    engine_.decision_handler_ = [handler = std::move(handler)](const ProposedEvent& event, bool) {
      return handler(event);
    };
  }
  // This is not a pure read: the engine remembers when it first saw a condition, so the order of
  // calls and the clock between them affect sustained_seconds.
  PipelineInput PipelineInputOf(const CHEEngine::PotentialAnomaly& anomaly) {
    return engine_.BuildPipelineInput(anomaly);
  }
  // With the pipeline gone, early warnings go straight to the list, which lets tests check the
  // list rules on their own.
  void DropPipeline() { engine_.alert_pipeline_.reset(); }
  void DropFeedbackLearning() { engine_.feedback_learning_.reset(); }
  FeedbackLearning& Feedback() { return *engine_.feedback_learning_; }

  int Suppressed() const { return engine_.alerts_suppressed_.load(); }
  int Alarms() const { return engine_.alarms_emitted_.load(); }
  // The slot index is not the level number: a level 3 alarm is found in slot 1.
  std::array<int, 4> AlarmsByLevel() const {
    return {engine_.alarms_by_level_[0].load(), engine_.alarms_by_level_[1].load(),
            engine_.alarms_by_level_[2].load(), engine_.alarms_by_level_[3].load()};
  }
  std::int64_t Anomalies() const { return engine_.anomalies_detected_.load(); }
  std::size_t RecentAlerts() {
    std::lock_guard lock(engine_.alerts_mutex_);
    return engine_.recent_alerts_.size();
  }
  std::size_t RecentReports() {
    std::lock_guard lock(engine_.reports_mutex_);
    return engine_.recent_reports_.size();
  }
  // The list is copied under its lock, so the caller can inspect the result while other threads go
  // on adding to the engine's own list.
  std::vector<CHEEngine::PotentialAnomaly> Warnings() {
    std::lock_guard lock(engine_.potential_mutex_);
    return {engine_.recent_potential_.begin(), engine_.recent_potential_.end()};
  }
  std::vector<CHEEngine::AnomalyMemoryEntry> Memory() {
    std::lock_guard lock(engine_.anomaly_memory_mutex_);
    return {engine_.anomaly_memory_.begin(), engine_.anomaly_memory_.end()};
  }
  // Feeds the engine's state detector until it settles on `target`.
  bool DriveState(brenmoor::platform::FakeRuntime& runtime, const StateMetrics& metrics, SystemState target) {
    // The state is checked before each step, so a detector already at the target is not fed and no
    // time passes. Otherwise up to ten samples go in, 3 s apart, which moves the clock by 30 s at
    // most. Tests that measure cool-downs around this call have to allow for that.
    for (int i = 0; i < 10 && engine_.state_detector_->GetCurrentState() != target; ++i) {
      double confidence = 0.0;
      // The confidence is required by the call but not used; only the resulting state counts here.
      engine_.state_detector_->DetectState(metrics, &confidence);
      runtime.Advance(std::chrono::seconds(3));
    }
    // The state is read again because the loop may also have ended by running out of its ten
    // tries.
    return engine_.state_detector_->GetCurrentState() == target;
  }

 private:
  CHEEngine& engine_;
};

namespace {

using brenmoor::platform::FakeRuntime;
using namespace std::chrono_literals;
using Peer = CHEEngineTestPeer;
using Report = CHEEngine::AnomalyReport;
using Warning = CHEEngine::PotentialAnomaly;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

StateMetrics Metrics(double cpu, double gpu, double disk, std::vector<std::string> names = {}) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.gpu_usage = gpu;
  m.memory_usage = 40;
  m.disk_io = disk;
  m.process_names = std::move(names);
  return m;
}

const StateMetrics kIdle = Metrics(1, 0, 0);
const StateMetrics kWorking = Metrics(20, 5, 10);
// The CPU load equals that of kWorking, so only the other load figures and the process name can
// lead the detector to maintenance instead.
const StateMetrics kMaintenance = Metrics(20, 2, 300, {"TrustedInstaller.exe"});

// Fractions of a second are cut off. Proposals and memory entries carry this value times
// 10,000,000, that is, in units of 100 ns.
std::int64_t UnixSeconds(const FakeRuntime& runtime) {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime.SystemNow().time_since_epoch()).count();
}

class AlertEmissionTest : public ::testing::Test {
 protected:
  AlertEmissionTest() {
    // The answer is read at the time of each call, so a test can change answer_ between two
    // reports. The vectors have no lock, so this handler suits proposals from one thread at a
    // time.
    peer_.SetDecisionHandler([this](const ProposedEvent& event, bool may_open) {
      proposals_.push_back(event);
      may_open_.push_back(may_open);
      return answer_;
    });
  }

  static CHEEngine::Options Options(std::shared_ptr<FakeRuntime> runtime) {
    CHEEngine::Options options;
    options.runtime = std::move(runtime);
    // A fixed seed keeps any random choice of the engine the same from run to run.
    options.randomSeed = 3;
    return options;
  }

  // A GPU report that passes the filter, stamped with the fake clock.
  Report GpuReport(const std::string& description = "GPU load far above its baseline",
                   const std::string& problem = "usage_percent") {
    // Confidence 0.9 and two evidence lines clear the filter's limits of 0.6 and two. The
    // description acts as the title in the cool-down key, while the problem kind names the metric
    // in the proposal's key, so tests can vary one without the other.
    Report r;
    r.metric_name = problem;
    r.id = "CHE_00000000000000a1";
    r.component_type = "GPU";
    r.component_id = "gpu0";
    r.score = 0.8;
    r.confidence = 0.9;
    r.severity = "critical";
    r.description = description;
    r.recommendation = "Close the game";
    r.evidence = {"GPU usage_percent 97", "temperature 88"};
    r.timestamp = UnixSeconds(*runtime_);
    return r;
  }

  // Exactly 90 s is enough, because the warm-up refuses proposals at 89 s and no longer at 90 s.
  void PastWarmUp() { runtime_->Advance(90s); }

  // The order of these members matters: the engine is built from the runtime and the peer from the
  // engine, and members are initialized in the order of their declaration.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  CHEEngine engine_{Options(runtime_)};
  Peer peer_{engine_};
  std::vector<ProposedEvent> proposals_;
  std::vector<bool> may_open_;  // per proposal: false for a report inside its cool-down
  // Tests that leave this untouched hand back a default Decision and check proposals, lists and
  // suppression instead of the alarm count.
  Decision answer_;
};

// --- The alert filter --------------------------------------------------------

TEST(AlertFilter, RulesDecideInOrder) {
  struct Case {
    const char* name;
    double confidence;
    int lines;
    std::string type;
    std::string description;
    const StateMetrics* state;  // null: no state yet
    SystemState expected_state;
    bool passes;
  };
  // Neighbouring rows differ in little, to show which rule decides. Confidence 0.59 fails despite
  // five lines, 0.6 fails with one line and passes with two. Component types and phrases are
  // matched with their case, so "cpu" and "windows update" slip past rules that stop "CPU" and
  // "Windows Update". A NaN is not below 0.6 in a comparison, so rejecting it takes more than a
  // test for "less than".
  const std::vector<Case> cases = {
      {"confidence 0.59 with five lines", 0.59, 5, "CPU", "CPU busy", nullptr, SystemState::UNKNOWN, false},
      {"confidence 0.6 with one line", 0.6, 1, "CPU", "CPU busy", nullptr, SystemState::UNKNOWN, false},
      {"confidence 0.6 with two lines", 0.6, 2, "CPU", "CPU busy", nullptr, SystemState::UNKNOWN, true},
      {"CPU during maintenance", 0.6, 2, "CPU", "CPU busy", &kMaintenance, SystemState::MAINTENANCE, false},
      {"lower-case cpu during maintenance", 0.6, 2, "cpu", "CPU busy", &kMaintenance, SystemState::MAINTENANCE, true},
      {"Disk while idle", 0.9, 3, "Disk", "Disk busy", &kIdle, SystemState::IDLE, false},
      {"Disk while working", 0.9, 3, "Disk", "Disk busy", &kWorking, SystemState::WORKING, true},
      {"CPU while idle", 0.9, 3, "CPU", "CPU busy", &kIdle, SystemState::IDLE, true},
      {"Windows Update", 0.9, 3, "CPU", "Windows Update is installing", nullptr, SystemState::UNKNOWN, false},
      {"windows update in lower case", 0.9, 3, "CPU", "windows update is installing", nullptr, SystemState::UNKNOWN,
       true},
      {"Antivirus", 0.9, 3, "Disk", "Antivirus scan", nullptr, SystemState::UNKNOWN, false},
      {"suspicious and near certain", 0.99, 3, "Process", "suspicious miner", nullptr, SystemState::UNKNOWN, true},
      {"NaN confidence", kNaN, 3, "CPU", "CPU busy", nullptr, SystemState::UNKNOWN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<FakeRuntime>();
    CHEEngine::Options options;
    options.runtime = runtime;
    // Each row gets its own engine, so the system state reached in one row cannot decide the next.
    CHEEngine engine(options);
    if (c.state != nullptr) {
      // A row run in the wrong state would test another rule, so the test stops here if the
      // detector does not settle.
      ASSERT_TRUE(Peer(engine).DriveState(*runtime, *c.state, c.expected_state));
    }
    Report r;
    r.component_type = c.type;
    r.component_id = "x";
    // The score is the same high figure in all rows, so the verdict cannot hang on it.
    r.score = 0.99;
    r.confidence = c.confidence;
    r.description = c.description;
    for (int i = 0; i < c.lines; ++i) r.evidence.push_back("line " + std::to_string(i));
    EXPECT_EQ(engine.ShouldGenerateAlert(r), c.passes);
  }
}

TEST_F(AlertEmissionTest, LaterChecksDecideTheSameWithoutExplaining) {
  Report blocked = GpuReport();
  blocked.evidence.resize(1);
  const Report passing = GpuReport();
  // The verdict must not depend on how often the filter was asked. The passing report is accepted
  // twelve times in a row because the filter itself has no cool-down; that belongs to EmitAlert.
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(engine_.ShouldGenerateAlert(blocked)) << i;
    EXPECT_TRUE(engine_.ShouldGenerateAlert(passing)) << i;
  }
  Report not_a_number = GpuReport();
  not_a_number.score = kNaN;
  // The confidence is still a valid 0.9 here, so the score alone has to cause the rejection.
  EXPECT_FALSE(engine_.ShouldGenerateAlert(not_a_number));
}

// --- From report to proposal ---------------------------------------------------

TEST_F(AlertEmissionTest, EmittedReportBecomesACheAnomalyProposal) {
  PastWarmUp();
  // An alarm is counted when the answer is both emitted and in state 2, so both are set.
  answer_.emitted = true;
  answer_.state = 2;
  const Report r = GpuReport();
  engine_.EmitAlert(r);

  ASSERT_EQ(proposals_.size(), 1u);
  const ProposedEvent& e = proposals_[0];
  EXPECT_EQ(e.kind, "che_anomaly");
  EXPECT_EQ(e.componentType, "GPU");
  EXPECT_EQ(e.componentId, "gpu0");
  EXPECT_EQ(e.metricName, "usage_percent") << "the problem kind, not the first evidence line";
  EXPECT_EQ(e.metricUnits, "score");
  // The proposal carries the report's score as its value, measured against a fixed reference of
  // 0.5, which is why its unit is "score" and not a percentage.
  EXPECT_DOUBLE_EQ(e.value, 0.8);
  EXPECT_DOUBLE_EQ(e.reference, 0.5);
  EXPECT_DOUBLE_EQ(e.confidence, 0.9);
  EXPECT_EQ(e.severity, 2);
  EXPECT_EQ(e.summary, "CHE: GPU load far above its baseline");
  // The text is made of the description, the recommendation on its own line and the evidence lines
  // joined by commas.
  EXPECT_EQ(e.evidence,
            "GPU load far above its baseline\nRecommendation: Close the game\n"
            "Signals: GPU usage_percent 97, temperature 88");
  // The evidence lines come first and unchanged, followed by the tags. Here gpu_high comes from
  // the word "usage" in the first line of a GPU report.
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"GPU usage_percent 97", "temperature 88", "gpu_high"}));
  EXPECT_EQ(e.source, "CHE");
  // The report's timestamp is in seconds and the proposal's in units of 100 ns, hence the factor
  // of ten million.
  EXPECT_EQ(e.createdAt, r.timestamp * 10'000'000);
  EXPECT_EQ(e.ttlSeconds, 600);

  EXPECT_EQ(peer_.Alarms(), 1);
  EXPECT_EQ(peer_.AlarmsByLevel(), (std::array<int, 4>{0, 1, 0, 0})) << "confidence 0.9 is level 3";
  EXPECT_EQ(peer_.Anomalies(), 1);
  EXPECT_EQ(peer_.RecentAlerts(), 1u);
  EXPECT_EQ(peer_.RecentReports(), 1u);
}

TEST_F(AlertEmissionTest, SeverityTagsAndDefaultsOfTheProposal) {
  struct Case {
    std::string type;
    std::string id;
    std::string first_line;
    std::string severity;
    std::string expected_type;
    std::string expected_id;
    int expected_severity;
    std::vector<std::string> tags;
  };
  // The first line serves as both metric name and first evidence line. "load_percent" earns no tag
  // on a GPU while "Usage" does, and "video decode usage" earns two at once. Severity words are
  // matched exactly, so "Critical" falls to 0. An empty type and id become "System" and "GLOBAL".
  const std::vector<Case> cases = {
      {"GPU", "gpu0", "load_percent", "critical", "GPU", "gpu0", 2, {}},
      {"GPU", "gpu0", "Usage", "emergency", "GPU", "gpu0", 3, {"gpu_high"}},
      {"GPU", "gpu0", "video decode usage", "warning", "GPU", "gpu0", 1, {"gpu_high", "video_engine"}},
      {"CPU", "cpu0", "cpu temperature", "Critical", "CPU", "cpu0", 0, {"thermal_rise"}},
      {"CPU", "cpu0", "utilization_percent", "", "CPU", "cpu0", 0, {"cpu_high"}},
      {"Memory", "ram", "committed", "critical", "Memory", "ram", 2, {"memory_spike"}},
      {"", "", "disk queue", "critical", "System", "GLOBAL", 2, {"disk_io_high"}},
      {"", "", "page io", "critical", "System", "GLOBAL", 2, {"disk_io_high"}},
      {"Network", "eth0", "throughput", "critical", "Network", "eth0", 2, {"network_io_high"}},
  };
  PastWarmUp();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.first_line);
    // A new description in each row gives it a cool-down key of its own, so every row is a first
    // report.
    Report r = GpuReport("finding " + std::to_string(i));
    r.component_type = c.type;
    r.component_id = c.id;
    r.severity = c.severity;
    // Without a recommendation its line is left out of the evidence text, and "Signals:" follows
    // the description directly.
    r.recommendation.clear();
    r.metric_name = c.first_line;
    r.evidence = {c.first_line, "second"};
    // The recorder keeps adding to the list, so it is emptied to make index 0 the proposal of this
    // row.
    proposals_.clear();
    engine_.EmitAlert(r);
    ASSERT_EQ(proposals_.size(), 1u);
    const ProposedEvent& e = proposals_[0];
    EXPECT_EQ(e.componentType, c.expected_type);
    EXPECT_EQ(e.componentId, c.expected_id);
    EXPECT_EQ(e.severity, c.expected_severity);
    EXPECT_EQ(e.metricName, c.first_line);
    std::vector<std::string> reasons = {c.first_line, "second"};
    reasons.insert(reasons.end(), c.tags.begin(), c.tags.end());
    EXPECT_EQ(e.reasons, reasons);
    EXPECT_EQ(e.evidence, "finding " + std::to_string(i) + "\nSignals: " + c.first_line + ", second");
  }
}

// Every severity word the engine's detectors use names a number: a process
// "high" above its usual figures is critical, "medium" a warning; the
// exact words only ("Critical" is no word of theirs).
TEST_F(AlertEmissionTest, EverySeverityWordOfTheDetectorsIsANumber) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"emergency", 3}, {"critical", 2}, {"high", 2},  {"warning", 1},  {"medium", 1},
      {"notice", 0},    {"low", 0},      {"", 0},      {"Critical", 0}, {"HIGH", 0},
  };
  PastWarmUp();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // The number in the description and the metric keeps the rows from sharing a cool-down or a
    // decision key, so only the severity word matters.
    Report r = GpuReport("finding " + std::to_string(i), "load_" + std::to_string(i));
    r.severity = cases[i].first;
    proposals_.clear();
    engine_.EmitAlert(r);
    ASSERT_EQ(proposals_.size(), 1u);
    EXPECT_EQ(proposals_[0].severity, cases[i].second);
  }
}

// A CPU bottleneck report is keyed by its problem kind, "bottleneck", but
// its tags come from what it is about, its first evidence line: the advice
// rules for CPU load see cpu_high.
TEST_F(AlertEmissionTest, TheTagsOfABottleneckReportComeFromItsFirstEvidenceLine) {
  PastWarmUp();
  // The kind "bottleneck" names no load, so a tag taken from it could not be cpu_high. The word
  // "utilization" in the first evidence line supplies that tag.
  Report r = GpuReport("[BOTTLENECK ANALYZER] System bottleneck detected in CPU", "bottleneck");
  r.component_type = "CPU";
  r.component_id = "CPU";
  r.evidence = {"High CPU utilization", "game.exe using 93% CPU"};
  engine_.EmitAlert(r);
  ASSERT_EQ(proposals_.size(), 1u);
  // The key joins component type, component id and metric name with colons.
  EXPECT_EQ(proposals_[0].GetKey(), "CPU:CPU:bottleneck");
  EXPECT_EQ(proposals_[0].reasons,
            (std::vector<std::string>{"High CPU utilization", "game.exe using 93% CPU", "cpu_high"}));
}

TEST_F(AlertEmissionTest, OnlyEmittedAlarmsAreCounted) {
  PastWarmUp();
  // None of these pairs joins emitted with state 2: the first and third are emitted in another
  // state, and the second is in state 2 but not emitted.
  const std::vector<std::pair<bool, int>> answers = {{true, 1}, {false, 2}, {true, 0}};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    answer_.emitted = answers[i].first;
    answer_.state = answers[i].second;
    engine_.EmitAlert(GpuReport("finding " + std::to_string(i), "load_" + std::to_string(i)));
  }
  EXPECT_EQ(proposals_.size(), 3u);
  EXPECT_EQ(peer_.Alarms(), 0);
  // The anomaly count does not depend on the answer, so all three reports are in it.
  EXPECT_EQ(peer_.Anomalies(), 3);
}

// --- Cool-downs, on the fake clock ------------------------------------------------

// A problem that goes on is listed as an alert once per cool-down; a report
// inside it reaches the decision manager only to renew a decision that is
// open, never to open one.
TEST_F(AlertEmissionTest, TheSameAlertWaits300SecondsAndAThermalOne1800) {
  PastWarmUp();
  engine_.EmitAlert(GpuReport());
  // The repeat comes 0 s after the first. It still reaches the handler, but with may_open false,
  // and it is counted as suppressed instead of being listed.
  engine_.EmitAlert(GpuReport());
  EXPECT_EQ(proposals_.size(), 2u);
  EXPECT_EQ(may_open_, (std::vector<bool>{true, false}));
  EXPECT_EQ(peer_.RecentAlerts(), 1u);
  EXPECT_EQ(peer_.Suppressed(), 1);
  EXPECT_EQ(peer_.Anomalies(), 1);

  runtime_->Advance(299s);
  engine_.EmitAlert(GpuReport());
  EXPECT_EQ(peer_.RecentAlerts(), 1u);
  // This report comes 300 s after the listed one but only 1 s after the last suppressed one. It is
  // listed, so a suppressed report does not restart the cool-down.
  runtime_->Advance(1s);
  engine_.EmitAlert(GpuReport());
  EXPECT_EQ(peer_.RecentAlerts(), 2u);

  engine_.EmitAlert(GpuReport("GPU Temperature above its baseline", "temperature"));
  EXPECT_EQ(peer_.RecentAlerts(), 3u) << "another problem is another alert";
  // Five reports were sent and five reached the handler, although two of them were inside a
  // cool-down.
  EXPECT_EQ(proposals_.size(), 5u);
  EXPECT_EQ(peer_.Suppressed(), 2);
}

TEST_F(AlertEmissionTest, ThermalCoolDownEndsAfter1800Seconds) {
  PastWarmUp();
  const std::string thermal = "GPU Thermal limit reached";
  engine_.EmitAlert(GpuReport(thermal, "temperature"));
  // At 1799 s the ordinary 300 s are long over, so only the longer thermal cool-down can hold this
  // report back.
  runtime_->Advance(1799s);
  engine_.EmitAlert(GpuReport(thermal, "temperature"));
  EXPECT_EQ(peer_.RecentAlerts(), 1u);
  runtime_->Advance(1s);
  engine_.EmitAlert(GpuReport(thermal, "temperature"));
  EXPECT_EQ(peer_.RecentAlerts(), 2u);
  EXPECT_EQ(peer_.Suppressed(), 1);
}

// One problem is one decision track whatever figures its evidence lines
// carry and whatever the system state: a process report's first line holds
// its z-score, which changes with every report, and the text of a drive's
// report holds its power-on hours. The cool-down is kept per title, system
// state and component: the same title in another state is listed again.
TEST_F(AlertEmissionTest, ReportsOfOneProblemShareOneTrack) {
  PastWarmUp();
  // The problem kind is left empty on purpose: the key then ends in "anomaly_score", a fixed name,
  // instead of the first evidence line with its changing figure.
  const auto process = [&](const std::string& z) {
    Report r = GpuReport("High resource usage anomaly for process firefox", "");
    r.component_type = "Process";
    r.component_id = "firefox";
    r.evidence = {"Process Z-score: " + z, "CPU 85% (usually 5%)"};
    return r;
  };
  engine_.EmitAlert(process("6.935221"));
  // Each change of state moves the fake clock by 30 s at most, so all reports of this test fall
  // within 300 s of the first. The second and third are listed because the state in their
  // cool-down key differs, not because time has passed.
  ASSERT_TRUE(peer_.DriveState(*runtime_, kWorking, SystemState::WORKING));
  engine_.EmitAlert(process("7.102334"));
  ASSERT_TRUE(peer_.DriveState(*runtime_, kIdle, SystemState::IDLE));
  engine_.EmitAlert(process("9.5"));
  ASSERT_EQ(proposals_.size(), 3u);
  EXPECT_EQ(proposals_[0].GetKey(), "Process:firefox:anomaly_score");
  EXPECT_EQ(proposals_[1].GetKey(), proposals_[0].GetKey());
  EXPECT_EQ(proposals_[2].GetKey(), proposals_[0].GetKey());
  EXPECT_EQ(peer_.RecentAlerts(), 3u) << "three states, three cool-down keys";
  engine_.EmitAlert(process("9.7"));
  EXPECT_EQ(peer_.RecentAlerts(), 3u) << "the same title, state and component inside 300 s";
  // The first report in each of the three states may open a decision. The fourth repeats the idle
  // one and may only renew it.
  EXPECT_EQ(may_open_, (std::vector<bool>{true, true, true, false}));
}

// A clock set back an hour does not hold alerts back for that hour, and
// one set forward does not end a cool-down early: the cool-down runs on the
// steady clock.
TEST_F(AlertEmissionTest, TheCoolDownIgnoresTheTimeOfDay) {
  PastWarmUp();
  engine_.EmitAlert(GpuReport());
  // Only the time of day jumps here. If the cool-down used it, 3600 s would seem to have passed
  // and the repeat would be listed.
  runtime_->SetSystemNow(runtime_->SystemNow() + 1h);
  engine_.EmitAlert(GpuReport());
  EXPECT_EQ(peer_.RecentAlerts(), 1u) << "set forward an hour, 0 s later";
  // Two hours back from one hour ahead leaves the time of day an hour behind the start, so a
  // cool-down based on it would still be running after the 300 s that follow.
  runtime_->SetSystemNow(runtime_->SystemNow() - 2h);
  runtime_->Advance(300s);
  engine_.EmitAlert(GpuReport());
  EXPECT_EQ(peer_.RecentAlerts(), 2u) << "set back an hour, 300 s later";
}

TEST_F(AlertEmissionTest, FilteredReportsCountAsSuppressedAndReachNobody) {
  PastWarmUp();
  Report weak = GpuReport();
  // Confidence 0.5 is below the filter's 0.6. A report stopped by the filter does not reach the
  // handler even as a renewal, unlike one held by the cool-down, though both add to the suppressed
  // count.
  weak.confidence = 0.5;
  engine_.EmitAlert(weak);
  EXPECT_TRUE(proposals_.empty());
  EXPECT_EQ(peer_.Suppressed(), 1);
  EXPECT_EQ(peer_.Anomalies(), 0);
  EXPECT_EQ(peer_.RecentAlerts(), 0u);
}

// --- The proposal door ------------------------------------------------------------

ProposedEvent Proposal(const FakeRuntime& runtime, int severity, double confidence = 0.8) {
  // All figures are finite and the default confidence is in range, so a refusal comes from the
  // severity or from what a test changes.
  ProposedEvent e(runtime);
  e.kind = "che_anomaly";
  e.componentType = "CPU";
  e.componentId = "cpu0";
  e.metricName = "utilization";
  e.value = 97;
  e.reference = 80;
  e.confidence = confidence;
  e.severity = severity;
  return e;
}

TEST_F(AlertEmissionTest, OnlyEmergenciesPassDuringTheFirst90Seconds) {
  answer_.emitted = true;
  answer_.state = 2;
  // The refusal still reports the proposal's confidence, limited to the range 0 to 1: 1.7 comes
  // back as 1.0, and the -0.5 further down as 0.0.
  const Decision early = engine_.SubmitProposal(Proposal(*runtime_, 2, 1.7));
  EXPECT_FALSE(early.emitted);
  EXPECT_EQ(early.state, 0);
  EXPECT_DOUBLE_EQ(early.confidence, 1.0);
  EXPECT_FALSE(early.firstEmission);
  EXPECT_TRUE(proposals_.empty());

  // No time has passed yet, so severity 3 gets through on its severity alone.
  EXPECT_TRUE(engine_.SubmitProposal(Proposal(*runtime_, 3)).emitted);
  EXPECT_EQ(proposals_.size(), 1u);

  runtime_->Advance(89s);
  EXPECT_FALSE(engine_.SubmitProposal(Proposal(*runtime_, 2)).emitted);
  EXPECT_DOUBLE_EQ(engine_.SubmitProposal(Proposal(*runtime_, 1, -0.5)).confidence, 0.0);
  // That makes 90 s in all, and the same severity 2 that was refused at 89 s now passes.
  runtime_->Advance(1s);
  EXPECT_TRUE(engine_.SubmitProposal(Proposal(*runtime_, 2)).emitted);
  // Only the emergency and the last proposal reached the handler; the three refused ones were
  // answered before it.
  EXPECT_EQ(proposals_.size(), 2u);
}

// The warm-up is 90 s of the steady clock: a clock set forward does not end
// it, one set back does not stretch it.
TEST_F(AlertEmissionTest, TheWarmUpIgnoresTheTimeOfDay) {
  answer_.emitted = true;
  answer_.state = 2;
  // Two hours forward would end a warm-up measured by the time of day. The later step back by
  // three hours leaves it an hour behind the start, where such a warm-up would seem not to have
  // begun.
  runtime_->SetSystemNow(runtime_->SystemNow() + 2h);
  EXPECT_FALSE(engine_.SubmitProposal(Proposal(*runtime_, 2)).emitted);
  runtime_->SetSystemNow(runtime_->SystemNow() - 3h);
  runtime_->Advance(90s);
  EXPECT_TRUE(engine_.SubmitProposal(Proposal(*runtime_, 2)).emitted);
  EXPECT_EQ(proposals_.size(), 1u);
}

TEST_F(AlertEmissionTest, WithoutADecisionManagerTheAnswerIsEmpty) {
  PastWarmUp();
  peer_.SetDecisionHandler({});
  // Severity 3 after the warm-up rules out the other refusals. Confidence comes back as 0.0 and
  // not as the proposal's 0.8, which sets this empty answer apart from a warm-up refusal.
  const Decision d = engine_.SubmitProposal(Proposal(*runtime_, 3));
  EXPECT_FALSE(d.emitted);
  EXPECT_EQ(d.state, 0);
  EXPECT_DOUBLE_EQ(d.confidence, 0.0);
}

TEST_F(AlertEmissionTest, AThrowingDecisionManagerGivesTheEmptyDecision) {
  PastWarmUp();
  // The second thrower throws an int, which a handler for std::exception does not catch, so the
  // engine has to catch everything.
  const std::vector<std::function<Decision(const ProposedEvent&)>> throwers = {
      [](const ProposedEvent&) -> Decision { throw std::runtime_error("track table corrupted"); },
      [](const ProposedEvent&) -> Decision { throw 42; },
  };
  for (const auto& thrower : throwers) {
    peer_.SetProposalHandler(thrower);
    const Decision d = engine_.SubmitProposal(Proposal(*runtime_, 3));
    EXPECT_FALSE(d.emitted);
    EXPECT_EQ(d.state, 0);
    EXPECT_DOUBLE_EQ(d.confidence, 0.0);
  }
  // EmitAlert goes on after a throwing proposal: the report is still kept.
  engine_.EmitAlert(GpuReport());
  // The last thrower is still installed, so this report's proposal fails too, yet the anomaly is
  // counted and the report kept.
  EXPECT_EQ(peer_.Anomalies(), 1);
  EXPECT_EQ(peer_.RecentReports(), 1u);
}

TEST_F(AlertEmissionTest, AThrowingDecisionManagerDoesNotEndTheProposingThread) {
  PastWarmUp();
  peer_.SetProposalHandler([](const ProposedEvent&) -> Decision { throw std::logic_error("bad state"); });
  std::atomic<int> proposals_made{0};
  {
    // The thread handle lives in its own block. The thread has finished once the block is left, so
    // the checks below see its final count.
    auto worker = runtime_->StartThread("che-proposer", [&] {
      for (int i = 0; i < 3; ++i) {
        engine_.SubmitProposal(Proposal(*runtime_, 3));
        ++proposals_made;
      }
    });
  }
  EXPECT_EQ(proposals_made.load(), 3);
  // An empty list shows that none of the three exceptions left the thread's function.
  EXPECT_TRUE(runtime_->Escapes().empty());
}

TEST_F(AlertEmissionTest, ProposalsWithFiguresThatAreNotNumbersAreRefused) {
  PastWarmUp();
  const std::vector<std::function<void(ProposedEvent&)>> spoil = {
      [](ProposedEvent& e) { e.value = kNaN; },
      [](ProposedEvent& e) { e.reference = std::numeric_limits<double>::infinity(); },
      [](ProposedEvent& e) { e.confidence = kNaN; },
  };
  for (const auto& change : spoil) {
    // Each change starts from a fresh valid emergency, so a single bad figure has to be enough for
    // the refusal.
    ProposedEvent e = Proposal(*runtime_, 3);
    change(e);
    const Decision d = engine_.SubmitProposal(e);
    EXPECT_FALSE(d.emitted);
    // The answer carries 0.0 even when the confidence itself was NaN, so the bad figure does not
    // travel on to the caller.
    EXPECT_DOUBLE_EQ(d.confidence, 0.0);
  }
  EXPECT_TRUE(proposals_.empty());
}

// --- Early warnings -------------------------------------------------------------

Warning ProcessWarning(const FakeRuntime& runtime, double score) {
  // The deviation is tied to the score, so 0.4 gives 4. The confidence of 0.3 would fail the
  // filter for reports, but early warnings are judged by the pipeline instead.
  Warning w;
  w.id = "CHE_00000000000000b2";
  w.detector = "LSTM_AUTOENCODER";
  w.component_type = "Process";
  w.component_id = "chrome.exe";
  w.description = "Process activity unusual";
  w.score = score;
  w.confidence = 0.3;
  w.deviation = score * 10;
  w.timestamp = UnixSeconds(runtime);
  w.severity = "warning";
  w.details = {"cpu 45%", "io 20 MB/s"};
  return w;
}

TEST_F(AlertEmissionTest, PipelineInputOfAnEarlyWarning) {
  ASSERT_TRUE(peer_.DriveState(*runtime_, kWorking, SystemState::WORKING));
  // A score of 0.4 with a deviation of 4 reads as value 40, deviation 40 percent and z-score 1.6.
  // The two detail lines are the two correlated signals. The condition is new, so it has lasted 0
  // s.
  const PipelineInput first = peer_.PipelineInputOf(ProcessWarning(*runtime_, 0.4));
  EXPECT_EQ(first.anomaly_id, "CHE_00000000000000b2");
  EXPECT_EQ(first.component_type, "Process");
  EXPECT_EQ(first.component_id, "chrome.exe");
  EXPECT_EQ(first.metric_name, "LSTM_AUTOENCODER");
  EXPECT_DOUBLE_EQ(first.value, 40);
  EXPECT_DOUBLE_EQ(first.deviation_percent, 40);
  EXPECT_DOUBLE_EQ(first.z_score, 1.6);
  EXPECT_EQ(first.context_state, 1);
  EXPECT_EQ(first.correlated_signals, 2);
  EXPECT_EQ(first.models_agreeing, 3) << "detector, process above 0.2, busy state above 0.25";
  EXPECT_EQ(first.models_total, 5);
  EXPECT_DOUBLE_EQ(first.confidence_percent, 0);
  EXPECT_EQ(first.sustained_seconds, 0);

  runtime_->Advance(12s);
  Warning stronger = ProcessWarning(*runtime_, 0.6);
  stronger.detector = "LSTM";
  const PipelineInput second = peer_.PipelineInputOf(stronger);
  // Detector and score differ from the first warning, yet the time runs on, so neither is part of
  // what identifies a condition.
  EXPECT_EQ(second.sustained_seconds, 12) << "same description and component: the same condition";
  EXPECT_EQ(second.correlated_signals, 3);
  EXPECT_EQ(second.models_agreeing, 3);

  Warning pattern = ProcessWarning(*runtime_, 0.4);
  // The description now speaks of a pattern and of the CPU. That makes it a new condition starting
  // at 0 s, and adds one signal and one agreeing model to the figures of the first warning.
  pattern.description = "Pattern drift in CPU use";
  const PipelineInput third = peer_.PipelineInputOf(pattern);
  EXPECT_EQ(third.sustained_seconds, 0) << "CPU_HIGH is another condition";
  EXPECT_EQ(third.correlated_signals, 3);
  EXPECT_EQ(third.models_agreeing, 4);

  Warning lonely = ProcessWarning(*runtime_, 0.35);
  lonely.detector = "CUSTOM";
  lonely.component_type = "CPU";
  // With no detail lines there are no signals left to count. The unknown detector and the CPU type
  // give no vote either, which leaves the busy state's single vote.
  lonely.details.clear();
  const PipelineInput fourth = peer_.PipelineInputOf(lonely);
  EXPECT_EQ(fourth.correlated_signals, 0);
  EXPECT_EQ(fourth.models_agreeing, 2) << "one vote (busy state), raised to two above 0.3";
}

TEST_F(AlertEmissionTest, PipelineRoutesEarlyWarnings) {
  ASSERT_TRUE(peer_.DriveState(*runtime_, kWorking, SystemState::WORKING));
  // The score of 0.1 is too low for the first stage, so the warning is dropped and not listed.
  Warning weak = ProcessWarning(*runtime_, 0.1);
  engine_.StorePotentialAnomaly(weak);
  EXPECT_TRUE(peer_.Warnings().empty()) << "rejected at stage 1";

  engine_.StorePotentialAnomaly(ProcessWarning(*runtime_, 0.4));
  ASSERT_EQ(peer_.Warnings().size(), 1u) << "passes three stages, then waits for time to pass";

  Warning spoiled = ProcessWarning(*runtime_, kNaN);
  // Another component keeps this warning from being merged into the listed one, so an unchanged
  // count shows that the NaN was refused.
  spoiled.component_id = "other.exe";
  engine_.StorePotentialAnomaly(spoiled);
  EXPECT_EQ(peer_.Warnings().size(), 1u);

  peer_.DropPipeline();
  engine_.StorePotentialAnomaly(weak);
  // The same weak warning is now listed. At 0.1 against 0.4 it is too far from the listed one to
  // refresh it, so it becomes a second entry.
  EXPECT_EQ(peer_.Warnings().size(), 2u) << "without a pipeline every warning goes to the list";
}

TEST_F(AlertEmissionTest, RepeatedEarlyWarningsRefreshTheListedOne) {
  peer_.DropPipeline();
  engine_.StorePotentialAnomaly(ProcessWarning(*runtime_, 0.42));
  runtime_->Advance(100s);
  // 0.50 is within 0.08 of the listed 0.42 and 100 s later, so the entry is updated in place with
  // the new score, deviation and time.
  engine_.StorePotentialAnomaly(ProcessWarning(*runtime_, 0.50));
  auto list = peer_.Warnings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_DOUBLE_EQ(list[0].score, 0.50);
  EXPECT_DOUBLE_EQ(list[0].deviation, 5.0);
  EXPECT_EQ(list[0].timestamp, UnixSeconds(*runtime_));

  // 0.65 is 0.15 above the refreshed entry, too far to count as the same reading, so it is added
  // as a second one.
  engine_.StorePotentialAnomaly(ProcessWarning(*runtime_, 0.65));
  list = peer_.Warnings();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].validated) << "0.65 rose above 0.50";

  // Beyond 300 s the walk stops: a warning close to an old one is new.
  runtime_->Advance(301s);
  // 0.60 is only 0.05 from the listed 0.65 and would refresh it if it were recent. At 301 s it is
  // too old, so a new entry is made.
  engine_.StorePotentialAnomaly(ProcessWarning(*runtime_, 0.60));
  list = peer_.Warnings();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[2].validated) << "0.60 fell below 0.65";
}

TEST_F(AlertEmissionTest, EarlyWarningListKeepsTheNewest500) {
  peer_.DropPipeline();
  for (int i = 0; i < 501; ++i) {
    Warning w = ProcessWarning(*runtime_, 0.5);
    // Different components keep equal scores from refreshing one entry. The 501st warning then
    // pushes out the oldest, p0.
    w.component_id = "p" + std::to_string(i);
    engine_.StorePotentialAnomaly(w);
  }
  const auto list = peer_.Warnings();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().component_id, "p1");
}

// --- Anomaly memory -----------------------------------------------------------------

TEST_F(AlertEmissionTest, AnomalyMemorySplitsKeysWithTwoColons) {
  // A key needs two colons to be split. The parts are cut at the first and second colon, so the
  // drive "C:" loses its own colon and becomes "C". "GPU:gpu0" has only one and gives "Unknown"
  // twice, while "::x" is split into parts that are empty and stay empty.
  const std::vector<std::array<std::string, 3>> cases = {
      {"CPU_CPU0_utilization_percent", "Unknown", "Unknown"},
      {"CPU:CPU0:utilization_percent", "CPU", "CPU0"},
      {"Disk:C::free", "Disk", "C"},
      {"GPU:gpu0", "Unknown", "Unknown"},
      {"::x", "", ""},
  };
  CHEEngine::ComponentBaseline baseline;
  baseline.mean = 40;
  baseline.std_dev = 5;
  for (const auto& c : cases) engine_.RecordAnomalyMemory(c[0], 97, baseline, "GAMING");
  const auto memory = peer_.Memory();
  ASSERT_EQ(memory.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i][0]);
    // The key is stored as it was given, even when its parts could not be told apart.
    EXPECT_EQ(memory[i].key, cases[i][0]);
    EXPECT_EQ(memory[i].component_type, cases[i][1]);
    EXPECT_EQ(memory[i].component_id, cases[i][2]);
    EXPECT_DOUBLE_EQ(memory[i].value, 97);
    EXPECT_DOUBLE_EQ(memory[i].mean, 40);
    EXPECT_DOUBLE_EQ(memory[i].std_dev, 5);
    EXPECT_EQ(memory[i].context, "GAMING");
    EXPECT_EQ(memory[i].time, UnixSeconds(*runtime_) * 10'000'000);
  }
}

TEST_F(AlertEmissionTest, AnomalyMemoryKeepsTheNewest1000) {
  // The numbered keys show which end is dropped: after 1001 entries k0 is gone and k1 is the
  // oldest.
  for (int i = 0; i < 1001; ++i) engine_.RecordAnomalyMemory("k" + std::to_string(i), i, {}, "IDLE");
  const auto memory = peer_.Memory();
  ASSERT_EQ(memory.size(), 1000u);
  EXPECT_EQ(memory.front().key, "k1");
}

// --- Several proposing threads at once ------------------------------------------------

TEST_F(AlertEmissionTest, ProposersOnSeveralThreadsKeepEveryListConsistent) {
  PastWarmUp();
  std::atomic<int> proposed{0};
  // This replaces the fixture's recorder, whose vectors must not be written by several threads at
  // once. An atomic counter is enough here.
  peer_.SetProposalHandler([&proposed](const ProposedEvent&) {
    ++proposed;
    Decision d;
    d.emitted = true;
    d.state = 2;
    return d;
  });
  const std::int64_t now = UnixSeconds(*runtime_);
  {
    // The threads are held in this block, so they have all finished before the counts below are
    // read.
    std::vector<brenmoor::platform::RuntimeThread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.push_back(runtime_->StartThread("proposer-" + std::to_string(t), [this, t, now] {
        for (int i = 0; i < 50; ++i) {
          // Thread and loop number make every title, component and key unique, so no cool-down or
          // merge can lower the totals of 4 times 50.
          const std::string tag = std::to_string(t) + "_" + std::to_string(i);
          Report r = GpuReport("finding " + tag, "load_" + tag);
          r.timestamp = now;
          engine_.EmitAlert(r);
          Warning w = ProcessWarning(*runtime_, 0.4);
          w.component_id = "p" + tag;
          engine_.StorePotentialAnomaly(w);
          engine_.RecordAnomalyMemory("CPU:" + tag + ":usage", i, {}, "WORKING");
          // Each thread sends feedback for the 25 even numbers, 100 in all. Of these, 0, 4 and so
          // on up to 48 are marked as false alarms: 13 per thread, 52 in all.
          if (i % 2 == 0) engine_.ProcessUserFeedback("CHE_" + tag, i % 4 == 0);
        }
      }));
    }
  }
  EXPECT_EQ(proposed.load(), 200);
  EXPECT_EQ(peer_.Alarms(), 200);
  EXPECT_EQ(peer_.Anomalies(), 200);
  EXPECT_EQ(peer_.RecentAlerts(), 200u);
  // The report list is capped at 100, while the alert list has room for all 200.
  EXPECT_EQ(peer_.RecentReports(), 100u);
  EXPECT_EQ(peer_.Warnings().size(), 200u);
  EXPECT_EQ(peer_.Memory().size(), 200u);
  const FeedbackStatistics stats = peer_.Feedback().GetStatistics();
  EXPECT_EQ(stats.total_feedback, 100);
  EXPECT_EQ(stats.false_positives, 52);
  EXPECT_TRUE(runtime_->Escapes().empty());
}

// --- Through the engine, over a real database --------------------------------------

class EngineAlertingRows : public PersistenceTest {
 protected:
  // Rows are written through a queue, so a query without this wait could run before the write it
  // looks for.
  void Drain() { ASSERT_TRUE(queue_->WaitForDrain(10000)); }
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

TEST_F(EngineAlertingRows, FeedbackIsStoredAndChangesWhatTheEngineLearns) {
  CHEEngine::Options options;
  options.runtime = runtime_;
  options.randomSeed = 9;
  CHEEngine engine(options);
  ASSERT_TRUE(engine.Initialize(nullptr, facade_.get()));
  Peer peer(engine);

  // The id holds a quote and SQL text and must be stored as plain data. If it became part of a
  // statement, the row counts below would not come out at ten.
  const std::string hostile = "CHE_1'); DELETE FROM feedback_learning; --";
  // True marks the alert as a false alarm, stored as type 0; false confirms it and is stored as
  // type 1. That makes nine false alarms and one confirmed alert.
  for (int i = 0; i < 9; ++i) engine.ProcessUserFeedback(i == 0 ? hostile : "CHE_" + std::to_string(i), true);
  engine.ProcessUserFeedback("CHE_ok", false);
  Drain();

  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning WHERE feedback_id IS NOT NULL"), "10");
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning WHERE outcome_id IS NOT NULL"), "10");
  // The quote inside the id is doubled here because this query is put together as text, where ''
  // stands for a single quote.
  EXPECT_EQ(One("SELECT feedback_type FROM feedback_learning WHERE alert_id = '" + std::string("CHE_1''); DELETE FROM "
                "feedback_learning; --") + "'"),
            "0");
  EXPECT_EQ(One("SELECT feedback_type FROM feedback_learning WHERE alert_id = 'CHE_ok'"), "1");

  const FeedbackStatistics stats = peer.Feedback().GetStatistics();
  EXPECT_EQ(stats.total_feedback, 10);
  EXPECT_EQ(stats.false_positives, 9);
  EXPECT_EQ(stats.true_positives, 1);
  // Ten verdicts of which nine say "wrong": the engine now recommends retraining.
  const auto recommendations = peer.Feedback().GenerateRecommendations();
  const auto retrain = std::find_if(recommendations.begin(), recommendations.end(),
                                    [](const FeedbackRecommendation& r) { return r.action == "Retrain model"; });
  // The check has to stop the test, because the line after it reads through the iterator.
  ASSERT_NE(retrain, recommendations.end());
  // One confirmed alert out of ten verdicts gives the accuracy of 10%.
  EXPECT_EQ(retrain->reason, "Accuracy below threshold (10%)");

  peer.DropFeedbackLearning();
  engine.ProcessUserFeedback("CHE_late", true);
  // The wait matters even though no row is expected: without it, a count of 0 could just mean that
  // the write was still in the queue.
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning WHERE alert_id = 'CHE_late'"), "0");
}

TEST_F(EngineAlertingRows, EarlyWarningsLeavePipelineRows) {
  CHEEngine::Options options;
  options.runtime = runtime_;
  options.randomSeed = 9;
  CHEEngine engine(options);
  ASSERT_TRUE(engine.Initialize(nullptr, facade_.get()));
  // Score 0.1 is rejected at the first stage, and the row records that: 0 stages passed, rejected
  // at stage 1. A warning that never reaches the list therefore still leaves a trace in the
  // database.
  Warning w = ProcessWarning(*runtime_, 0.1);
  engine.StorePotentialAnomaly(w);
  Drain();
  EXPECT_EQ(Rows("SELECT anomaly_id, total_stages_passed, rejection_stage FROM che_alert_pipeline"),
            (std::vector<std::vector<std::string>>{{"CHE_00000000000000b2", "0", "1"}}));
}

}  // namespace
}  // namespace Brenmoor::CHE
