#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_decision_records.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_statistical_detector.h"
#include "Core/che/correlation_detector.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/lstm_network.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/eventually.h"

namespace Brenmoor::CHE {

// Puts the engine into the state a check needs and calls the checks one by
// one, so a test need not feed thousands of samples through the worker.
class CHEEngineTestPeer {
 public:
  using Finding = CHEEngine::DetectionFinding;
  using Context = CHEEngine::SampleContext;

  explicit CHEEngineTestPeer(CHEEngine& engine) : engine_(engine) {}
  ~CHEEngineTestPeer() {
    // A component the engine does not own yet must not outlive the test.
    if constexpr (!std::is_same_v<decltype(engine_.statistical_detector_)::deleter_type,
                                  std::default_delete<StatisticalAnomalyDetector>>) {
      engine_.statistical_detector_.release();
    }
  }

  void SetRunning(bool running) { engine_.running_ = running; }
  void SetPhase(int phase) { engine_.learning_phase_ = phase; }
  void SetTotal(std::int64_t total) { engine_.total_samples_ = total; }
  std::int64_t LastTraining() const { return engine_.last_lstm_training_sample_.load(); }
  void SetLastTraining(std::int64_t sample) { engine_.last_lstm_training_sample_ = sample; }
  std::int64_t Anomalies() const { return engine_.anomalies_detected_.load(); }

  void UseDetector() {
    detector_ = std::make_unique<StatisticalAnomalyDetector>();
    engine_.statistical_detector_.reset(detector_.get());
    if constexpr (std::is_same_v<decltype(engine_.statistical_detector_)::deleter_type,
                                 std::default_delete<StatisticalAnomalyDetector>>) {
      detector_.release();
    }
  }
  void UseSignatures(std::shared_ptr<brenmoor::platform::Runtime> runtime) {
    BehavioralSignatureCollectorOptions options;
    options.runtime = std::move(runtime);
    engine_.signature_collector_ = std::make_unique<BehavioralSignatureCollector>(options);
  }
  void DropCorrelationDetector() { engine_.correlation_detector_.reset(); }
  StatisticalAnomalyDetector& Detector() { return *engine_.statistical_detector_; }
  void RunEarlyWarnings(Context& sample) { engine_.RunEarlyWarningDetectors(sample); }
  std::vector<CHEEngine::PotentialAnomaly> Warnings() {
    std::lock_guard lock(engine_.potential_mutex_);
    return {engine_.recent_potential_.begin(), engine_.recent_potential_.end()};
  }
  int Suppressed() const { return engine_.alerts_suppressed_.load(); }
  void DropFailurePredictor() { engine_.failure_predictor_.reset(); }
  LSTMNetwork& Lstm() { return *engine_.lstm_network_; }
  const FailurePredictor& Predictor() { return *engine_.failure_predictor_; }

  void PutBaseline(const std::string& key, CHEEngine::ComponentBaseline baseline) {
    std::lock_guard lock(engine_.baselines_mutex_);
    engine_.baselines_[key] = std::move(baseline);
  }
  std::size_t ProcessSamples() {
    std::lock_guard lock(engine_.process_samples_mutex_);
    return engine_.process_samples_.size();
  }
  std::set<std::string> CooldownKeys() {
    std::lock_guard lock(engine_.potential_mutex_);
    std::set<std::string> keys;
    for (const auto& [key, time] : engine_.warning_cooldowns_) keys.insert(key);
    return keys;
  }

  void PerSampleChecks() { engine_.ProcessPerSampleChecks(); }
  std::optional<CHEEngine::PotentialAnomaly> EarlyWarning(const Context& sample) {
    return engine_.EarlyWarningFor(sample);
  }
  std::optional<CHEEngine::PotentialAnomaly> LstmReport(const Context& sample) {
    return engine_.LstmAnomalyReportFor(sample);
  }
  void Confirm(Context& sample) { engine_.ConfirmCorrelatedAnomaly(sample); }
  void Weigh(Context& sample, double score) { engine_.WeighConfirmedScore(sample, score, false); }
  Finding Process(const std::string& name, double cpu) {
    return engine_.AnalyseProcessData(name, "", cpu, 0.5, 0.0, 0.0, 0.0);
  }
  Finding Smart(const std::string& drive, int reallocated, int pending, int hours) {
    return engine_.AnalyseSMARTData(drive, reallocated, pending, 0, 0, hours, 100, 40);
  }

 private:
  CHEEngine& engine_;
  std::unique_ptr<StatisticalAnomalyDetector> detector_;
};

namespace {

using brenmoor::platform::FakeRuntime;
using namespace std::chrono_literals;
using Peer = CHEEngineTestPeer;

class EngineDetectionTest : public ::testing::Test {
 protected:
  EngineDetectionTest() : runtime_(std::make_shared<FakeRuntime>()), engine_(Options(runtime_)), peer_(engine_) {}

  static CHEEngine::Options Options(std::shared_ptr<FakeRuntime> runtime) {
    CHEEngine::Options options;
    options.runtime = std::move(runtime);
    options.randomSeed = 11;
    return options;
  }

  // A sample as the pipeline hands it to the detection layers.
  Peer::Context Sample(const CHEEngine::TelemetryData& item) {
    Peer::Context sample;
    sample.item = &item;
    sample.component_key = item.component_type + "_" + item.component_id;
    sample.metric_key = item.metric_name;
    sample.full_key = sample.component_key + "_" + item.metric_name;
    return sample;
  }

  std::shared_ptr<FakeRuntime> runtime_;
  CHEEngine engine_;
  Peer peer_;
};

// The sample counts at which ProcessPerSampleChecks starts a training run,
// with the counter walked from 30 to `last` in steps of 30.
std::vector<std::int64_t> TrainingStarts(Peer& peer, std::int64_t last) {
  std::vector<std::int64_t> starts;
  for (std::int64_t n = 30; n <= last; n += 30) {
    const std::int64_t before = peer.LastTraining();
    peer.SetTotal(n);
    peer.PerSampleChecks();
    if (peer.LastTraining() != before) starts.push_back(n);
  }
  return starts;
}

TEST_F(EngineDetectionTest, LstmTrainingFollowsItsSampleIntervals) {
  // First at 120 (the first multiple of 30 from 100), then 300 samples
  // apart, and from 1000 on 500 apart: 720 + 500 falls between two checks.
  EXPECT_EQ(TrainingStarts(peer_, 2000), (std::vector<std::int64_t>{120, 420, 720, 1230, 1740}));
  // A check repeated at the same count changes nothing.
  peer_.SetTotal(1740);
  peer_.SetLastTraining(1740);
  peer_.PerSampleChecks();
  EXPECT_EQ(peer_.LastTraining(), 1740);
}

TEST_F(EngineDetectionTest, FirstTrainingDecisionAfterARestartIgnoresTheInterval) {
  peer_.SetLastTraining(5990);  // restored from the database
  peer_.SetTotal(6000);
  peer_.PerSampleChecks();
  EXPECT_EQ(peer_.LastTraining(), 6000);
  peer_.SetTotal(6780);
  peer_.PerSampleChecks();
  EXPECT_EQ(peer_.LastTraining(), 6000);  // 780 < 800
  peer_.SetTotal(6810);
  peer_.PerSampleChecks();
  EXPECT_EQ(peer_.LastTraining(), 6810);
}

TEST_F(EngineDetectionTest, NoTrainingStartsBelowOneHundredSamples) {
  EXPECT_TRUE(TrainingStarts(peer_, 90).empty());
}

TEST_F(EngineDetectionTest, RunningTrainingDefersTheNextStart) {
  LSTMConfig config;
  config.input_size = 14;
  config.hidden_size = 2;
  config.latent_size = 2;
  config.num_layers = 1;
  config.sequence_length = 2;
  ASSERT_TRUE(peer_.Lstm().Initialize(config));
  for (int i = 0; i < 110; ++i) {
    StateMetrics metrics;
    metrics.cpu_usage = i % 7;
    peer_.Lstm().AddTrainingSample(metrics);
  }
  peer_.SetTotal(120);
  peer_.PerSampleChecks();
  ASSERT_EQ(peer_.LastTraining(), 120);
  // The run parks in its hold-off on the fake clock, still training.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  ASSERT_TRUE(peer_.Lstm().IsTraining());

  peer_.SetTotal(420);
  peer_.PerSampleChecks();
  EXPECT_EQ(peer_.LastTraining(), 120);

  runtime_->Advance(5s);
  ASSERT_TRUE(runtime_->AwaitAllThreadsEnded());
  EXPECT_FALSE(peer_.Lstm().IsTraining());
  EXPECT_EQ(peer_.Lstm().GetTrainingBatchCount(), 4);  // 110 - 2 + 1 sequences, in batches of 32
  peer_.SetTotal(450);
  peer_.PerSampleChecks();
  EXPECT_EQ(peer_.LastTraining(), 450);
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  EXPECT_EQ(peer_.Lstm().GetTrainingBatchCount(), 8);
  runtime_->Advance(5s);
}

TEST_F(EngineDetectionTest, ThermalWarningsCoolDownForSixtySecondsPerType) {
  CHEEngine::ComponentBaseline normal;
  normal.mean = 60;
  normal.count = 200;
  peer_.PutBaseline("CPU_Overall_temperature", normal);
  peer_.PutBaseline("GPU_GPU0_temperature", normal);
  const CHEEngine::TelemetryData hot{"CPU", "Overall", "temperature", 72};
  const CHEEngine::TelemetryData mild{"CPU", "Overall", "temperature", 65};
  const CHEEngine::TelemetryData gpu{"GPU", "GPU0", "temperature", 72};

  const auto first = peer_.EarlyWarning(Sample(hot));
  ASSERT_TRUE(first.has_value());
  EXPECT_DOUBLE_EQ(first->score, 0.2);
  EXPECT_EQ(first->severity, "low");
  EXPECT_EQ(first->id.size(), 20u);
  EXPECT_GT(first->timestamp, 0);

  runtime_->Advance(30s);
  EXPECT_FALSE(peer_.EarlyWarning(Sample(hot)).has_value());
  EXPECT_TRUE(peer_.EarlyWarning(Sample(gpu)).has_value());  // a key of its own
  runtime_->Advance(29s);
  EXPECT_FALSE(peer_.EarlyWarning(Sample(hot)).has_value());
  runtime_->Advance(1s);
  // A sample that makes no report leaves the cool-down where it was.
  EXPECT_FALSE(peer_.EarlyWarning(Sample(mild)).has_value());
  EXPECT_TRUE(peer_.EarlyWarning(Sample(hot)).has_value());
  EXPECT_EQ(peer_.CooldownKeys(), (std::set<std::string>{"CPU_thermal", "GPU_thermal"}));
}

TEST_F(EngineDetectionTest, MemoryAndNetworkCoolDownButStorageDoesNot) {
  CHEEngine::ComponentBaseline traffic;
  traffic.mean = 20;
  traffic.count = 100;
  peer_.PutBaseline("Network_eth0_download_mbps", traffic);
  peer_.PutBaseline("Network_eth0_upload_mbps", traffic);
  const CHEEngine::TelemetryData memory{"Memory", "RAM", "utilization_percent", 80};
  const CHEEngine::TelemetryData download{"Network", "eth0", "download_mbps", 50};
  const CHEEngine::TelemetryData upload{"Network", "eth0", "upload_mbps", 50};
  const CHEEngine::TelemetryData queue{"Disk", "nvme0n1", "queue_length", 20};
  const CHEEngine::TelemetryData load{"CPU", "Overall", "utilization_percent", 99};

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(peer_.EarlyWarning(Sample(memory)).has_value(), round == 0);
    EXPECT_EQ(peer_.EarlyWarning(Sample(download)).has_value(), round == 0);
    EXPECT_EQ(peer_.EarlyWarning(Sample(upload)).has_value(), round == 0);
    EXPECT_TRUE(peer_.EarlyWarning(Sample(queue)).has_value());
    EXPECT_FALSE(peer_.EarlyWarning(Sample(load)).has_value());
  }
  EXPECT_EQ(peer_.CooldownKeys(),
            (std::set<std::string>{"memory_usage", "network_download_mbps", "network_upload_mbps"}));
}

TEST_F(EngineDetectionTest, LstmReportUsesTheContextualBaselineAndCount) {
  CHEEngine::ComponentBaseline learned;
  learned.mean = 31.2;
  learned.count = 40;
  peer_.PutBaseline("CPU_Overall_utilization_percent", learned);
  peer_.SetTotal(5000);
  const CHEEngine::TelemetryData item{"CPU", "Overall", "utilization_percent", 93.7, 0, 1, true};
  Peer::Context sample = Sample(item);
  sample.lstm_score = 45;
  const auto report = peer_.LstmReport(sample);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->description, "Significant anomaly: CPU utilization (current: 93, normal: 31)% - system under heavy load");
  EXPECT_DOUBLE_EQ(report->confidence, 0.3 * 0.5 + 0.4 * (45.0 / 50) + 0.2 * (5000.0 / 100000 + 0.6) + 40.0 / 1000);
  sample.lstm_score = 0;  // items other than a batch's last have no LSTM score
  EXPECT_FALSE(peer_.LstmReport(sample).has_value());
}

TEST_F(EngineDetectionTest, LstmReportNamesTheBusiestRecentProcessBehindInterrupts) {
  peer_.SetRunning(true);
  peer_.Process("spinner", 97);
  peer_.Process("cron", 0.2);
  const CHEEngine::TelemetryData item{"Process", "System interrupts", "cpu_usage", 12, 0, 1, true};
  Peer::Context sample = Sample(item);
  sample.lstm_score = 35;
  const auto report = peer_.LstmReport(sample);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->component_id, "spinner");
  EXPECT_EQ(report->description, "spinner: High resource usage detected");
}

TEST_F(EngineDetectionTest, ConfirmedScoreCountsAboveThePhaseThreshold) {
  struct Case {
    int phase;
    double score;
    bool counted;
  };
  const std::vector<Case> cases = {{0, 0.8, false}, {1, 6.0, false}, {1, 6.01, true}, {2, 4.5, false},
                                   {2, 4.6, true},  {3, 3.1, true},  {4, 2.4, false}, {4, 2.5, true}};
  const CHEEngine::TelemetryData item{"CPU", "Overall", "utilization_percent", 99};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + " " + std::to_string(c.score));
    peer_.SetPhase(c.phase);
    Peer::Context sample = Sample(item);
    const std::int64_t before = peer_.Anomalies();
    peer_.Weigh(sample, c.score);
    EXPECT_TRUE(sample.anomaly_found);
    EXPECT_EQ(peer_.Anomalies() - before, c.counted ? 1 : 0);
  }
}

TEST_F(EngineDetectionTest, CorrelationGatesTheStatisticalCheck) {
  peer_.UseDetector();
  const CHEEngine::TelemetryData item{"CPU", "Overall", "utilization_percent", 99};
  struct Case {
    const char* name;
    double deviation;
    double lstm_score;
    double network_score;
    std::size_t signals;
  };
  // The detector has learned nothing, so even an agreeing set of signals
  // finds it scoring 0 and nothing is confirmed.
  for (const Case& c : {Case{"item alone", 9.0, 0, 0, 1}, Case{"item and the LSTM", 9.0, 51, 0, 2},
                        Case{"both models, item quiet", 1.0, 80, 0.9, 3}, Case{"models at their limits", 9.0, 50, 0.5, 1}}) {
    SCOPED_TRACE(c.name);
    Peer::Context sample = Sample(item);
    sample.signals.push_back({"CPU", "utilization_percent", 99, 20, c.deviation, 0});
    sample.lstm_score = c.lstm_score;
    sample.network_score = c.network_score;
    peer_.Confirm(sample);
    EXPECT_EQ(sample.signals.size(), c.signals);
    EXPECT_FALSE(sample.anomaly_found);
    EXPECT_EQ(peer_.Anomalies(), 0);
  }
  Peer::Context sample = Sample(item);
  sample.lstm_score = 60;
  sample.network_score = 0.75;
  peer_.Confirm(sample);
  ASSERT_EQ(sample.signals.size(), 2u);
  EXPECT_EQ(sample.signals[0].source, "LSTM");
  EXPECT_DOUBLE_EQ(sample.signals[0].value, 0.6);
  EXPECT_DOUBLE_EQ(sample.signals[0].significance, 3.6);
  EXPECT_DOUBLE_EQ(sample.signals[1].significance, 4.5);
  EXPECT_TRUE(CorrelationDetector().AnalyzeCorrelations(sample.signals).correlated);
}

// A drive that idled at 0 MB/s and then reads 50 MB/s: against that level
// the sudden-change ratio is 50 / 0.000001, and its z-score has no spread to
// divide by. Neither is an anomaly; a reading against a real level still is.
TEST_F(EngineDetectionTest, ReadingAgainstANearZeroHistoryIsNoConfirmedAnomaly) {
  peer_.UseDetector();
  const CHEEngine::TelemetryData item{"Disk", "sda", "read_speed", 50};
  struct Case {
    const char* name;
    double history;
    bool anomaly;
  };
  for (const Case& c : {Case{"near zero", 0.0, false}, Case{"half a unit", 0.5, false}, Case{"ten", 10.0, true}}) {
    SCOPED_TRACE(c.name);
    Peer::Context sample = Sample(item);
    const std::string key = sample.full_key + "_" + c.name;
    sample.full_key = key;
    for (int i = 0; i < 12; ++i) peer_.Detector().Learn(key, c.history);
    sample.lstm_score = 60;
    sample.network_score = 0.75;
    peer_.Confirm(sample);
    EXPECT_EQ(sample.anomaly_found, c.anomaly);
  }
}

TEST_F(EngineDetectionTest, FallbackConfirmsAPersistentDeviationWithoutCorrelation) {
  peer_.DropCorrelationDetector();
  peer_.SetPhase(4);
  CHEEngine::ComponentBaseline baseline;
  baseline.count = 150;
  baseline.mean = 10;
  baseline.std_dev = 1;
  const CHEEngine::TelemetryData item{"CPU", "Core0", "usage", 16};
  Peer::Context sample = Sample(item);
  sample.baseline = baseline;
  sample.deviation = 6;  // above 2.5 x 0.8 for an idle machine, and above 5 on its own
  peer_.Confirm(sample);
  EXPECT_TRUE(sample.anomaly_found);
  EXPECT_EQ(peer_.Anomalies(), 1);

  Peer::Context small = Sample(item);
  small.baseline = baseline;
  small.deviation = 1.5;
  peer_.Confirm(small);
  EXPECT_FALSE(small.anomaly_found);
  EXPECT_EQ(peer_.Anomalies(), 1);
}

// A program's CPU far above its usual is reported as it is: an alert report
// without evidence lines, which the alert filter holds back as a single
// signal; nothing reaches the decision manager.
class ProcessAlertTest : public EngineDetectionTest {
 protected:
  void SetUp() override {
    engine_.SetProposalObserver([this](const ProposedEvent& event) { proposed_.push_back(event); });
    peer_.SetRunning(true);
    peer_.UseDetector();
    peer_.UseSignatures(runtime_);
    // Twelve seconds at its usual 5 %.
    for (int i = 0; i < 12; ++i) {
      runtime_->Advance(1s);
      EXPECT_FALSE(Found(peer_.Process(program_, 5)));
    }
  }
  static bool Found(const Peer::Finding& finding) { return finding.alert || finding.potential; }

  std::string program_ = "spinner";
  std::vector<ProposedEvent> proposed_;
};

TEST_F(ProcessAlertTest, AFarOutSampleIsAnAlertReportWithoutEvidence) {
  runtime_->Advance(1s);
  // Against twelve samples of 5 % (spread 0, taken as the floor of 5):
  // z = (95 - 5) / 5 = 18, score min(1, 18 / 5) = 1.
  const Peer::Finding spike = peer_.Process(program_, 95);
  ASSERT_TRUE(spike.alert.has_value());
  EXPECT_FALSE(spike.potential.has_value());
  EXPECT_EQ(spike.alert->component_type, "Process");
  EXPECT_EQ(spike.alert->component_id, "spinner");
  EXPECT_EQ(spike.alert->description, "High resource usage anomaly for process spinner");
  EXPECT_EQ(spike.alert->severity, "high");
  EXPECT_EQ(spike.alert->score, 1.0);
  EXPECT_EQ(spike.alert->confidence, 1.0);
  EXPECT_TRUE(spike.alert->evidence.empty());
}

TEST_F(ProcessAlertTest, TheAlertFilterHoldsItBackHoweverLongItLasts) {
  // Three minutes at 95 %: the first sample scores 1 and is held back by the
  // filter; the later ones score ever less against a history that fills
  // with 95 %. No sample reaches the decision manager.
  for (int second = 0; second < 180; ++second) {
    runtime_->Advance(1s);
    engine_.ProcessProcessData(program_, "", 95, 0.5, 0, 0, 0);
    if (second == 0) EXPECT_EQ(peer_.Suppressed(), 1);
  }
  EXPECT_TRUE(proposed_.empty());
}

// The network band has no upper limit and its warnings go to the alert
// pipeline and the engine's early-warning list, never straight to the
// decision manager.
TEST_F(EngineDetectionTest, ANetworkFloodIsAnEarlyWarningAndNoProposal) {
  std::vector<ProposedEvent> proposed;
  engine_.SetProposalObserver([&proposed](const ProposedEvent& event) { proposed.push_back(event); });
  CHEEngine::ComponentBaseline usual;
  usual.mean = 2.4;
  usual.count = 1000;
  peer_.PutBaseline("Network_enp3s0_download_mbps", usual);
  const CHEEngine::TelemetryData flood{"Network", "enp3s0", "download_mbps", 48};
  // 48 Mbit/s is 20 times the usual: score min((20 - 2) / 6, 0.5) = 0.5.
  // Two minutes of it: warnings at 0 s, 60 s and 120 s (the cool-down),
  // each refreshing the one entry of the list.
  for (int second = 0; second <= 120; ++second) {
    Peer::Context sample = Sample(flood);
    peer_.RunEarlyWarnings(sample);
    runtime_->Advance(1s);
  }
  EXPECT_TRUE(proposed.empty());
  const std::vector<CHEEngine::PotentialAnomaly> warnings = peer_.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].detector, "Network");
  EXPECT_EQ(warnings[0].component_type, "Network");
  EXPECT_EQ(warnings[0].component_id, "enp3s0");
  EXPECT_EQ(warnings[0].description, "Network download_mbps spike: 48 Mbps (20x normal) on enp3s0");
  EXPECT_DOUBLE_EQ(warnings[0].score, 0.5);
  EXPECT_EQ(warnings[0].severity, "medium");
}

// Memory warns from 70 to 90 %; above that the memory bottleneck covers it.
TEST_F(EngineDetectionTest, MemoryAboveNinetyPercentIsNoEarlyWarning) {
  const CHEEngine::TelemetryData above{"Memory", "RAM", "utilization_percent", 90.5};
  EXPECT_FALSE(peer_.EarlyWarning(Sample(above)).has_value());
  // Nothing was reported, so the cool-down stays free for 90 % itself.
  const CHEEngine::TelemetryData top{"Memory", "RAM", "utilization_percent", 90};
  const auto warning = peer_.EarlyWarning(Sample(top));
  ASSERT_TRUE(warning.has_value());
  EXPECT_DOUBLE_EQ(warning->score, 0.5);
}

// The engine judges every process it is given by its figures, whatever its
// name: the idle and interrupt entries are left out before it, by their
// process ids, so a program called "idle" is a program.
TEST_F(EngineDetectionTest, AProgramNamedIdleIsJudgedAndCanBeTheCause) {
  peer_.SetRunning(true);
  peer_.UseDetector();
  peer_.UseSignatures(runtime_);
  for (const char* name : {"idle", "System Idle Process", "System interrupts"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 12; ++i) {
      runtime_->Advance(1s);
      peer_.Process(name, 5);
    }
    runtime_->Advance(1s);
    // z = (95 - 5) / 5 = 18 against its own twelve samples: score 1.
    const Peer::Finding spike = peer_.Process(name, 95);
    ASSERT_TRUE(spike.alert.has_value());
    EXPECT_EQ(spike.alert->component_id, name);
    EXPECT_EQ(engine_.GetCauseProcess(), name);
    runtime_->Advance(20s);  // out of the cause window
  }
  EXPECT_EQ(peer_.ProcessSamples(), 39u);
}

TEST_F(EngineDetectionTest, ProcessIntakeKeepsABoundedHistoryAndOnlyWhileRunning) {
  peer_.Process("early", 50);
  EXPECT_EQ(peer_.ProcessSamples(), 0u);
  peer_.SetRunning(true);
  for (int i = 0; i < 101; ++i) peer_.Process("p" + std::to_string(i), 1);
  EXPECT_EQ(peer_.ProcessSamples(), 100u);
  // Without the statistical detector nothing is proposed, and a figure that
  // is no number is refused by the signatures without harm.
  peer_.UseSignatures(runtime_);
  const Peer::Finding odd = peer_.Process("odd", std::nan(""));
  EXPECT_FALSE(odd.potential || odd.alert);
}

TEST_F(EngineDetectionTest, SmartIntakePredictsDiskFailure) {
  peer_.SetRunning(true);
  Peer::Finding first_phase = peer_.Smart("C:", 60, 0, 20000);
  EXPECT_FALSE(first_phase.potential || first_phase.alert);

  peer_.SetPhase(1);
  const Peer::Finding finding = peer_.Smart("C:", 60, 0, 20000);
  ASSERT_TRUE(finding.alert.has_value());
  EXPECT_EQ(finding.alert->score, 0.7);
  EXPECT_EQ(finding.alert->confidence, 0.8);
  EXPECT_EQ(finding.alert->severity, "high");
  EXPECT_EQ(finding.alert->component_type, "Disk C:");
  EXPECT_EQ(finding.alert->component_id, "C:");
  EXPECT_EQ(finding.alert->evidence,
            (std::vector<std::string>{"Power-on hours: 20000", "Reallocated sectors: 60", "Pending sectors: 0"}));
  SMARTData smart;
  smart.reallocated_sectors = 60;
  smart.power_on_hours = 20000;
  smart.power_cycles = 100;
  smart.temperature = 40;
  EXPECT_EQ(peer_.Predictor().PredictDiskFailure(smart, "C:").time_to_failure_hours, 71);

  // A dying old drive is published at 1, never above.
  const Peer::Finding dead = peer_.Smart("D:", 100, 0, 100000);
  ASSERT_TRUE(dead.alert.has_value());
  EXPECT_EQ(dead.alert->score, 1.0);
  EXPECT_EQ(dead.alert->severity, "critical");

  peer_.DropFailurePredictor();
  const Peer::Finding without = peer_.Smart("C:", 60, 0, 20000);
  EXPECT_FALSE(without.potential || without.alert);
}

TEST_F(EngineDetectionTest, IntakesRunBesideTheWorkerOnTheirOwnThreads) {
  peer_.UseDetector();
  peer_.UseSignatures(runtime_);
  peer_.SetPhase(1);
  ASSERT_TRUE(engine_.Start());
  brenmoor::platform::RuntimeThread collector = runtime_->StartThread("collector", [this] {
    for (int i = 0; i < 300; ++i) engine_.ProcessProcessData("p" + std::to_string(i % 12), "", i % 40, 1, 0, 0, 0);
  });
  brenmoor::platform::RuntimeThread smart = runtime_->StartThread("smart", [this] {
    for (int i = 0; i < 50; ++i) engine_.ProcessSMARTData("C:", 60 + i, i % 3, 0, 0, 20000, 100, 40);
  });
  for (int i = 0; i < 100; ++i) {
    CHEEngine::TelemetryBatch batch;
    batch.items = {{"CPU", "Overall", "temperature", 50.0 + i % 30},
                   {"Memory", "RAM", "utilization_percent", 60.0 + i % 30},
                   {"Process", "p1", "cpu_usage", static_cast<double>(i % 40)}};
    engine_.ProcessTelemetryBatch(batch);
    engine_.GetCauseProcess();
  }
  collector.Join();
  smart.Join();
  EXPECT_TRUE(brenmoor::testing::Eventually([this] { return engine_.QueuedSamples() == 0; }));
  engine_.Stop();
  EXPECT_EQ(peer_.ProcessSamples(), 100u);
}

}  // namespace
}  // namespace Brenmoor::CHE
