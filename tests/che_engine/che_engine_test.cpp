/*
 * Tests the engine on a fake clock and fake threads. Telemetry batches go into a queue, and the
 * worker that Start brings up turns them into baselines, a system state and learning counters, so
 * tests that feed batches wait for the counts before they look further. Where a state would need
 * thousands of samples, CHEEngineTestPeer writes it straight into the engine and a single call is
 * checked. The last tests add a database or a model folder to see what Stop saves, what a new
 * engine loads, and how Stop deals with a training run still under way.
 */
#include "Core/che/che_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/lstm_config.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/paths/paths.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE {

// Reaches the engine's learning counters and lists, so a test can put the
// engine into a state that would otherwise take thousands of samples.
class CHEEngineTestPeer {
 public:
  // Writes the three counters without taking a lock, so call it on an engine that has not been
  // started, as the tests here do. Leaving out the total sets it to 0, which matters for figures
  // that depend on the total rather than on the phase.
  static void SetPhase(CHEEngine& engine, int phase, std::int64_t phase_samples, std::int64_t total = 0) {
    engine.learning_phase_ = phase;
    engine.phase_samples_ = phase_samples;
    engine.total_samples_ = total;
  }
  static void UpdateLearningPhase(CHEEngine& engine) { engine.UpdateLearningPhase(); }
  static void PutBaseline(CHEEngine& engine, const std::string& key, CHEEngine::ComponentBaseline baseline) {
    std::lock_guard lock(engine.baselines_mutex_);
    engine.baselines_[key] = std::move(baseline);
  }
  // Hands out a copy made under the lock, so the caller can look at it while the worker goes on. A
  // key without a baseline gives nullopt; find is used because operator[] would create the entry
  // that the test is asking about.
  static std::optional<CHEEngine::ComponentBaseline> Baseline(CHEEngine& engine, const std::string& key) {
    std::lock_guard lock(engine.baselines_mutex_);
    auto found = engine.baselines_.find(key);
    if (found == engine.baselines_.end()) return std::nullopt;
    return found->second;
  }
  static void FillQueue(CHEEngine& engine, std::size_t count) {
    std::lock_guard lock(engine.queue_mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      // The value of each sample is its index, so the front value tells later how many of the
      // oldest samples were dropped.
      engine.sample_queue_.push_back({"CPU", "Overall", "usage", static_cast<double>(i), 0, 1, false});
    }
  }
  static double FrontValue(CHEEngine& engine) {
    std::lock_guard lock(engine.queue_mutex_);
    return engine.sample_queue_.front().value;
  }
  static void AddAlerts(CHEEngine& engine, std::size_t count) {
    std::lock_guard lock(engine.alerts_mutex_);
    for (std::size_t i = 0; i < count; ++i) engine.recent_alerts_.push_back({});
  }
  static std::size_t Alerts(CHEEngine& engine) {
    std::lock_guard lock(engine.alerts_mutex_);
    return engine.recent_alerts_.size();
  }
  static void SetFeedback(CHEEngine& engine, int correct, int incorrect) {
    engine.feedback_correct_ = correct;
    engine.feedback_incorrect_ = incorrect;
  }
  static void SetLastLstmTraining(CHEEngine& engine, std::int64_t sample) {
    engine.last_lstm_training_sample_ = sample;
  }
  // One scored sample: the LSTM then reports its accuracy figure.
  static void ScoreLstmOnce(CHEEngine& engine) {
    // An ASSERT that fails here ends this helper only, not the test that called it, and the checks
    // after it still run.
    ASSERT_TRUE(engine.lstm_network_->Initialize(EngineLSTMConfig()));
    engine.lstm_network_->GetAnomalyScore(StateMetrics{});
  }
  static void LearnPatterns(CHEEngine& engine, const StateMetrics& metrics, int times) {
    for (int i = 0; i < times; ++i) engine.pattern_memory_->LearnFromMetrics(metrics, 0);
  }
  static std::shared_ptr<V3::EvolvingNeuralNetwork> Network(CHEEngine& engine) {
    // The returned pointer shares ownership, so a network the engine has since replaced stays
    // alive for as long as the test holds it, and old and new can be told apart by address.
    return engine.neural_network_.load();
  }
  static void SetNetwork(CHEEngine& engine, std::shared_ptr<V3::EvolvingNeuralNetwork> network) {
    engine.neural_network_.store(std::move(network));
  }
  // A training run on a small model with enough sequences to train on.
  static void StartLstmTraining(CHEEngine& engine) {
    LSTMConfig config;
    config.input_size = 14;
    config.hidden_size = 2;
    config.latent_size = 2;
    config.num_layers = 1;
    config.sequence_length = 2;
    ASSERT_TRUE(engine.lstm_network_->Initialize(config));
    for (int i = 0; i < 110; ++i) {
      StateMetrics metrics;
      // The load cycles through 0 to 6, which gives the run something that varies to learn from.
      // With 110 samples and sequences of 2 there are far more sequences than the tiny model needs
      // time for.
      metrics.cpu_usage = i % 7;
      engine.lstm_network_->AddTrainingSample(metrics);
    }
    engine.lstm_network_->StartTraining();
    ASSERT_TRUE(engine.lstm_network_->IsTraining());
  }
  static bool LstmTraining(CHEEngine& engine) { return engine.lstm_network_->IsTraining(); }
};

namespace {

// A network whose weights were lost to NaN, as a damaged run could leave it.
class PoisonedNetwork : public V3::EvolvingNeuralNetwork {
 public:
  void Poison() {
    // Holds the network's own lock while the weights are overwritten. NaN spreads through sums and
    // products, so spoiling the weights is enough to make the prediction itself NaN.
    std::lock_guard lock(mutex_);
    for (auto& [id, synapse] : synapses_) synapse->weight = std::numeric_limits<double>::quiet_NaN();
  }
};

}  // namespace

namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::testing::Eventually;
using namespace std::chrono_literals;
using Peer = CHEEngineTestPeer;

CHEEngine::Options OptionsWith(std::shared_ptr<FakeRuntime> runtime) {
  CHEEngine::Options options;
  options.runtime = std::move(runtime);
  // A fixed seed makes the engine's random choices repeat from run to run.
  options.randomSeed = 7;
  return options;
}

// One realistic snapshot: CPU, GPU, memory, a disk and three processes.
CHEEngine::TelemetryBatch Snapshot(double cpu = 3.0) {
  CHEEngine::TelemetryBatch batch;
  batch.items = {{"CPU", "Overall", "utilization_percent", cpu},
                 {"CPU", "Overall", "temperature", 45.0},
                 {"GPU", "GPU0", "load_percent", 1.0},
                 {"Memory", "RAM", "utilization_percent", 40.0},
                 {"Disk", "nvme0n1", "read_speed", 2.0}};
  for (const char* name : {"bash", "sshd", "cron"}) {
    // The order matters: the last item of the batch is the pid of the last process. The test of
    // refused items replaces or changes exactly this one, because the last item decides whether
    // the batch counts as a sample.
    batch.items.push_back({"Process", name, "cpu_percent", 0.1});
    batch.items.push_back({"Process", name, "pid", 100.0});
  }
  return batch;
}

// ---- Validation and running statistics -----------------------------------

TEST(CheValidationTest, RangesByMetric) {
  // The accepted ranges include their ends: 0 to 100 for utilization_percent, -10 to 110 for
  // load_percent and -50 to 150 for temperature. The other metrics may reach 1e15 in either
  // direction. NaN needs a refusal of its own, since it compares false with both ends of a range.
  struct Case {
    const char* metric;
    double value;
    bool accepted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"utilization_percent", 0, true},    {"utilization_percent", 100, true},
      {"utilization_percent", -0.1, false}, {"utilization_percent", 100.5, false},
      {"load_percent", -10, true},         {"load_percent", 110, true},
      {"load_percent", 110.1, false},      {"temperature", -50, true},
      {"temperature", 150, true},          {"temperature", 150.5, false},
      {"temperature", -51, false},         {"clock_speed", 1e15, true},
      {"clock_speed", 1.1e15, false},      {"available_bytes", -1e15, true},
      {"memory_used", 1e12, true},         {"memory_used", 1.8e19, false},
      {"usage", nan, false},               {"temperature", inf, false},
  };
  for (const auto& c : cases) {
    CHEEngine::TelemetryData sample{"CPU", "Overall", c.metric, c.value, 0, 1, false};
    EXPECT_EQ(CHEEngine::ValidateTelemetryData(sample), c.accepted) << c.metric << " " << c.value;
  }
}

TEST(CheValidationTest, KeyTextsMustBeShortAndPrintable) {
  struct Case {
    std::string type;
    std::string id;
    bool accepted;
  };
  // An id may have 100 bytes but not 101, and a tab is the control character let through, while
  // NUL, DEL and bytes above ASCII are refused. The NUL case passes its length of 5 because the
  // string would otherwise end at the NUL, and the plain text before it would be accepted.
  const Case cases[] = {
      {"CPU", std::string(100, 'a'), true},
      {"CPU", std::string(101, 'a'), false},
      {"", "Overall", false},
      {"CPU", "tab\there", true},
      {"CPU", "caf\xc3\xa9", false},
      {"CPU", std::string("nul\0x", 5), false},
      {"CPU", "del\x7f", false},
  };
  for (const auto& c : cases) {
    CHEEngine::TelemetryData sample{c.type, c.id, "usage", 1.0, 0, 1, false};
    EXPECT_EQ(CHEEngine::ValidateTelemetryData(sample), c.accepted) << c.id;
  }
}

TEST(CheBaselineTest, WelfordAgainstHandValues) {
  CHEEngine::ComponentBaseline baseline;
  EXPECT_GT(baseline.min_value, 1e300);
  EXPECT_LT(baseline.max_value, -1e300);
  // The sum of 40 over 8 values gives the mean 5. The squared deviations are 9, three times 1,
  // twice 0, 4 and 16, together 32, and the sample variance divides them by 7. The limit of 3
  // shortens the list of recent values only; count, mean and m2 still cover all eight.
  for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) CHEEngine::UpdateBaseline(baseline, v, 3);
  EXPECT_EQ(baseline.count, 8);
  EXPECT_DOUBLE_EQ(baseline.mean, 5.0);
  EXPECT_DOUBLE_EQ(baseline.m2, 32.0);
  EXPECT_DOUBLE_EQ(baseline.variance, 32.0 / 7.0);
  EXPECT_DOUBLE_EQ(baseline.std_dev, std::sqrt(32.0 / 7.0));
  EXPECT_DOUBLE_EQ(baseline.min_value, 2.0);
  EXPECT_DOUBLE_EQ(baseline.max_value, 9.0);
  EXPECT_EQ(baseline.recent_values, (std::deque<double>{5.0, 7.0, 9.0}));

  CHEEngine::ComponentBaseline single;
  // A first value must set both ends, even a negative one: had the maximum started at 0, it would
  // stay there instead of becoming -3. One value has no spread yet, and dividing by count - 1
  // would be a division by zero, so the variance is 0.
  CHEEngine::UpdateBaseline(single, -3.0, 100);
  EXPECT_DOUBLE_EQ(single.min_value, -3.0);
  EXPECT_DOUBLE_EQ(single.max_value, -3.0);
  EXPECT_DOUBLE_EQ(single.variance, 0.0);
}

// ---- Worker and queue --------------------------------------------------------

class CheWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stopping comes first, since the threads end on the stop's request and not by themselves. A
    // test that has already stopped its engine is no problem, as a second Stop does nothing.
    engine.Stop();
    EXPECT_TRUE(runtime->AwaitAllThreadsEnded());
  }
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  // Declared after the runtime because its options take that pointer; members are initialised in
  // the order of their declaration.
  CHEEngine engine{OptionsWith(runtime)};
};

TEST_F(CheWorkerTest, DrainsTheQueueAndCountsOneSamplePerBatch) {
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(engine.Start());  // a second start changes nothing
  // A CPU figure that varies, so the repair at every 30th sample keeps its
  // baseline (a flat one is reset).
  for (int i = 0; i < 50; ++i) engine.ProcessTelemetryBatch(Snapshot(2.0 + i % 5));
  ASSERT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 50; }));
  EXPECT_EQ(engine.QueuedSamples(), 0u);
  EXPECT_EQ(engine.GetLearningStatus().phaseNumber, 0);
  EXPECT_DOUBLE_EQ(engine.GetLearningStatus().learningProgress, 50.0 / 500.0);
  EXPECT_TRUE(engine.GetLearningStatus().isActive);
  EXPECT_DOUBLE_EQ(engine.GetCurrentMetrics().memory_usage, 40.0);
  const auto cpu = Peer::Baseline(engine, "CPU_Overall_utilization_percent");
  ASSERT_TRUE(cpu.has_value());
  // All 50 values are still counted, so the repairs after 30 samples left this baseline alone. A
  // reset on the way would have started the count again from 0.
  EXPECT_EQ(cpu->count, 50);
}

TEST_F(CheWorkerTest, StopsPromptlyWhileItsPriorsThreadWaitsHours) {
  ASSERT_TRUE(engine.Start());
  // Worker idle on its queue; the first priors fetch, the priors refresh,
  // the retention timer and the decisions' expiry timer parked in waits of
  // 2 s, 11 hours or more, a day and 5 s: Stop ends them all without the
  // clock moving.
  ASSERT_TRUE(runtime->AwaitBlockedWaits(4));
  engine.Stop();
  EXPECT_EQ(runtime->RunningThreads(), 0);
  EXPECT_FALSE(engine.GetLearningStatus().isActive);
  // Stopped: batches are dropped, and a second Stop does nothing.
  engine.ProcessTelemetryBatch(Snapshot());
  EXPECT_EQ(engine.QueuedSamples(), 0u);
  engine.Stop();
}

TEST_F(CheWorkerTest, PriorsThreadsFollowTheClock) {
  ASSERT_TRUE(engine.Start());
  // All four timed threads parked, the first fetch among them: moved before
  // it waits, the clock would leave its deadline 2 s further on.
  ASSERT_TRUE(runtime->AwaitBlockedWaits(4));
  const int started = runtime->RunningThreads();
  // The first fetch ends 2 s after Start (there is nothing to fetch with yet).
  runtime->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return runtime->RunningThreads() == started - 1; }));
  // The refresh comes round within 13 hours and waits again.
  runtime->Advance(13h);
  // After 13 hours the refresh has come round and the 5 s expiry timer has run out as well, while
  // the daily timer is not yet due. All three must be parked again, which shows that each goes on
  // after its turn.
  ASSERT_TRUE(runtime->AwaitBlockedWaits(3));
  EXPECT_EQ(runtime->RunningThreads(), started - 1);
}

TEST_F(CheWorkerTest, RestartsAfterStop) {
  ASSERT_TRUE(engine.Start());
  engine.ProcessTelemetryBatch(Snapshot());
  ASSERT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 1; }));
  engine.Stop();
  ASSERT_TRUE(engine.Start());
  engine.ProcessTelemetryBatch(Snapshot());
  // The total goes on from 1 to 2: neither Stop nor the second Start clears the counters.
  EXPECT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 2; }));
}

TEST_F(CheWorkerTest, RefusedOrEmptyLastItemIsNotCounted) {
  ASSERT_TRUE(engine.Start());
  CHEEngine::TelemetryBatch empty_name = Snapshot();
  // Each of the three batches differs from a plain snapshot in its last item only. The empty
  // metric name and the 120 % are refused, and their batches are not counted although the items
  // before them are sound. The id of 150 characters is shortened before the check that allows 100,
  // so that batch is the one counted.
  empty_name.items.back().metric_name.clear();
  CHEEngine::TelemetryBatch out_of_range = Snapshot();
  out_of_range.items.back() = {"CPU", "Overall", "utilization_percent", 120.0};
  CHEEngine::TelemetryBatch long_id = Snapshot();
  long_id.items.back().component_id = std::string(150, 'p');  // cut to 100, then accepted
  engine.ProcessTelemetryBatch(empty_name);
  engine.ProcessTelemetryBatch(out_of_range);
  engine.ProcessTelemetryBatch(long_id);
  engine.ProcessTelemetryBatch(CHEEngine::TelemetryBatch{});
  ASSERT_TRUE(Eventually([&] { return engine.QueuedSamples() == 0; }));
  // An empty queue only says that the worker has taken the last sample, not that it has finished
  // with it, so the count is waited for as well.
  EXPECT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 1; }));
}

TEST_F(CheWorkerTest, BatchesBeforeStartAreDropped) {
  engine.ProcessTelemetryBatch(Snapshot());
  EXPECT_EQ(engine.QueuedSamples(), 0u);
}

TEST_F(CheWorkerTest, StateDetectionRunsOnTheFedSnapshots) {
  ASSERT_TRUE(engine.Start());
  runtime->Advance(5s);
  for (int i = 0; i < 20; ++i) engine.ProcessTelemetryBatch(Snapshot(1.0));
  ASSERT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 20; }));
  // An engine that has not yet judged any snapshot answers "Working", so "Idle" can only come from
  // detection having run on the fed load of 1 %.
  EXPECT_EQ(engine.GetCurrentStateName(), "Idle");
  EXPECT_EQ(engine.GetEnsembleVotes().contextVote, "Idle");
}

// ---- Learning phases ---------------------------------------------------------

TEST(ChePhaseTest, Boundaries) {
  // Reaching the target itself is enough: 499 samples stay in phase 0 and 500 move on. The new
  // phase starts counting at 0, and a surplus is not carried over, as the case with 5000 shows.
  // Phase 4 is the last, so its count just keeps growing past its target.
  struct Case {
    int phase;
    std::int64_t phase_samples;
    int expected_phase;
    std::int64_t expected_phase_samples;
  };
  const Case cases[] = {
      {0, 499, 0, 499}, {0, 500, 1, 0},     {1, 1999, 1, 1999}, {1, 2000, 2, 0},
      {2, 5000, 3, 0},  {3, 10000, 4, 0},   {4, 20000, 4, 20000}, {4, 1000000, 4, 1000000},
      {0, 5000, 1, 0},  // one step per call, however far past the target
  };
  auto runtime = std::make_shared<FakeRuntime>();
  for (const auto& c : cases) {
    CHEEngine engine(OptionsWith(runtime));
    Peer::SetPhase(engine, c.phase, c.phase_samples, 1);
    Peer::UpdateLearningPhase(engine);
    EXPECT_EQ(engine.GetLearningStatus().phaseNumber, c.expected_phase) << c.phase << "/" << c.phase_samples;
    EXPECT_EQ(engine.GetLearningStages().stages[c.expected_phase].samplesCollected, c.expected_phase_samples);
  }
}

TEST(ChePhaseTest, DashboardShowsTheLstmAndEveryFiveHundredSamplesTheNetworkEvolution) {
  namespace Logging = ::Brenmoor::Logging;
  brenmoor::testing::LogCapture logs({Logging::LogComponent::CheEngine, Logging::LogComponent::ServiceMain},
                                     Logging::LogLevel::Debug);
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  Peer::SetPhase(engine, 0, 300, 400);  // a dashboard without the evolution block
  Peer::UpdateLearningPhase(engine);
  const auto count = [](const std::string& text, const std::string& what) {
    // The search goes on one character behind each hit rather than behind the whole match, so
    // overlapping matches would count too.
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Read between the two updates, so it holds the first dashboard only. The file is not emptied,
  // and the later read therefore finds the lines of both dashboards, which is why their count is 2
  // there. The evolution block appears once, since 500 is a multiple of five hundred and 400 is
  // not.
  const std::string first = logs.Read("che_engine.log");
  Peer::SetPhase(engine, 0, 400, 500);
  Peer::UpdateLearningPhase(engine);
  logs.Stop();
  const std::string log = logs.Read("che_engine.log");
  const std::string evolution = logs.Read("service_main.log");

  EXPECT_EQ(count(first, "??? LSTM STATUS:"), 1u);
  EXPECT_EQ(count(first, "NEURAL EVOLUTION STATUS"), 0u);
  EXPECT_EQ(count(log, "??? LSTM STATUS:"), 2u);
  EXPECT_EQ(count(log, "???   Training: Idle"), 2u);
  EXPECT_EQ(count(log, "???   Samples Processed: 0"), 2u);
  EXPECT_EQ(count(log, "???   Model Accuracy: 0%"), 2u);
  EXPECT_EQ(count(log, "???   Has Trained Model: No"), 2u);
  EXPECT_EQ(count(log, "???                  NEURAL EVOLUTION STATUS                     ???"), 1u);
  EXPECT_EQ(count(evolution, "=== Evolution Statistics ==="), 1u);
  EXPECT_EQ(count(evolution, "Current v3: 45 neurons, 500 synapses"), 1u);
}

TEST(ChePhaseTest, FiveHundredBatchesReachTheSecondPhase) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  ASSERT_TRUE(engine.Start());
  for (int i = 0; i < 499; ++i) engine.ProcessTelemetryBatch(Snapshot());
  ASSERT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 499; }));
  EXPECT_EQ(engine.GetLearningStatus().phase, "Initial Learning");
  engine.ProcessTelemetryBatch(Snapshot());
  ASSERT_TRUE(Eventually([&] { return engine.GetStatistics().totalSamplesProcessed == 500; }));
  // Waited for separately, so the test does not rely on the total and the phase changing at the
  // same instant. Progress is checked after that, because it is measured against the target of the
  // new phase and has just gone back to 0.
  EXPECT_TRUE(Eventually([&] { return engine.GetLearningStatus().phase == "Pattern Discovery"; }));
  EXPECT_DOUBLE_EQ(engine.GetLearningStatus().learningProgress, 0.0);
  engine.Stop();
}

// ---- Status reports ----------------------------------------------------------

TEST(CheStatusTest, FreshEngine) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  const auto s = engine.GetStatistics();
  EXPECT_EQ(s.totalSamplesProcessed, 0);
  // Without any feedback there is nothing to divide by, so the rates fall back to fixed values: no
  // false positives and full accuracy.
  EXPECT_DOUBLE_EQ(s.falsePositiveRate, 0.0);
  EXPECT_DOUBLE_EQ(s.detectionAccuracy, 1.0);
  EXPECT_DOUBLE_EQ(s.neuralNetworkError, 0.5);
  EXPECT_DOUBLE_EQ(s.memoryUsageMB, 5.0);
  // The LSTM before its first sample: accuracy 0, so loss 0.5; the rate
  // 0.01 x e^0; the first training 120 samples away; no earlier loss, so the
  // gradient figure is 0.5 x 0.1.
  EXPECT_DOUBLE_EQ(s.lstmLearningRate, 0.01);
  EXPECT_DOUBLE_EQ(s.lstmTrainingLoss, 0.5);
  EXPECT_DOUBLE_EQ(s.lstmReconstructionError, 0.25);
  EXPECT_DOUBLE_EQ(s.lstmGradientNorm, 0.05);
  EXPECT_DOUBLE_EQ(s.nnValidationAccuracy, 0.0);
  EXPECT_DOUBLE_EQ(s.nnTrainingError, 0.1);
  EXPECT_EQ(s.trainingBatchSize, 32);
  EXPECT_EQ(s.samplesUntilNextTraining, 120);
  // This figure is not fixed, so the test accepts a band around 10 instead of one value.
  EXPECT_GE(s.processingTimeMs, 9.75);
  EXPECT_LE(s.processingTimeMs, 10.7);
  EXPECT_DOUBLE_EQ(engine.GetFeedbackReliability(), 1.0);
  EXPECT_DOUBLE_EQ(engine.GetMLConfidence(), 0.0);
  EXPECT_TRUE(engine.IsDecisionPipelineEnabled());

  const auto status = engine.GetLearningStatus();
  EXPECT_EQ(status.phase, "Initial Learning");
  EXPECT_EQ(status.phaseNumber, 0);
  EXPECT_DOUBLE_EQ(status.learningProgress, 0.0);
  EXPECT_FALSE(status.isActive);
  EXPECT_DOUBLE_EQ(status.confidenceScore, 0.0);
  EXPECT_TRUE(status.pipelineEnabled);
  EXPECT_TRUE(status.neuralExpansionEnabled);
  EXPECT_DOUBLE_EQ(status.growthThreshold, 0.22);
  EXPECT_DOUBLE_EQ(status.pruneThreshold, 0.01);
  EXPECT_EQ(status.growthCooldownMs, 5000);
  EXPECT_EQ(status.minNeuronAgeCycles, 500);
  EXPECT_EQ(status.warmupPredictions, 500);
  EXPECT_FALSE(status.tuningEnabled);
  runtime->Advance(42s);
  // The time stamp counts whole seconds and follows the clock of the runtime. That is why moving
  // the fake clock by 42 s changes it by exactly 42, whatever real time the test takes.
  EXPECT_EQ(engine.GetLearningStatus().lastUpdateTime - status.lastUpdateTime, 42);

  const auto votes = engine.GetEnsembleVotes();
  EXPECT_EQ(votes.lstmVote, "Learning");
  EXPECT_DOUBLE_EQ(votes.lstmScore, 0.0);
  // An untrained network counts an error of 0.5.
  EXPECT_DOUBLE_EQ(votes.neuralScore, 50.0);
  EXPECT_EQ(votes.neuralVote, "Learning");
  EXPECT_DOUBLE_EQ(votes.patternScore, 0.0);
  EXPECT_EQ(votes.statisticalVote, "Learning");
  EXPECT_EQ(votes.contextVote, "Unknown");
  EXPECT_DOUBLE_EQ(votes.contextScore, 50.0);
  EXPECT_EQ(engine.GetCurrentStateName(), "Working");
}

TEST(CheStatusTest, StagesAndProgressByPhase) {
  struct Case {
    int phase;
    std::int64_t phase_samples;
    double progress;
    double overall;
    std::vector<std::string> statuses;
  };
  // The overall figure gives each of the five phases a fifth: half of phase 1 makes (1 + 0.5) / 5,
  // or 30 %. Nothing is capped, so 30000 samples against the last target of 20000 give 1.5 for the
  // phase and (4 + 1.5) / 5, or 110 %, overall.
  const Case cases[] = {
      {0, 0, 0.0, 0.0, {"In Progress", "Pending", "Pending", "Pending", "Pending"}},
      {1, 1000, 0.5, 30.0, {"Completed", "In Progress", "Pending", "Pending", "Pending"}},
      {4, 30000, 1.5, 110.0, {"Completed", "Completed", "Completed", "Completed", "In Progress"}},
  };
  auto runtime = std::make_shared<FakeRuntime>();
  for (const auto& c : cases) {
    CHEEngine engine(OptionsWith(runtime));
    Peer::SetPhase(engine, c.phase, c.phase_samples);
    EXPECT_DOUBLE_EQ(engine.GetLearningStatus().learningProgress, c.progress);
    const auto stages = engine.GetLearningStages();
    ASSERT_EQ(stages.stages.size(), 5u);
    EXPECT_DOUBLE_EQ(stages.overallProgress, c.overall) << c.phase;
    EXPECT_EQ(stages.currentPhase, CHEEngine::kPhaseNames[c.phase]);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(stages.stages[k].status, c.statuses[k]) << c.phase << " stage " << k;
      EXPECT_EQ(stages.stages[k].number, k + 1);
      EXPECT_EQ(stages.stages[k].samplesRequired, CHEEngine::kPhaseSampleTargets[k]);
    }
    EXPECT_DOUBLE_EQ(stages.stages[c.phase].progress, c.progress * 100.0);
  }
}

TEST(CheStatusTest, FeedbackShapesConfidenceAndRates) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  Peer::SetPhase(engine, 2, 2500);
  // Phase 2 stands at 2500 of 5000 samples, or 0.5, and three right answers out of four make a
  // reliability of 0.75. The three parts of the confidence are then 0.1, 0.4 and 0.05.
  Peer::SetFeedback(engine, 3, 1);
  // 0.2 * 0.5 + 0.2 * 2 + 0.2 * (0.75 - 0.5)
  EXPECT_NEAR(engine.GetLearningStatus().confidenceScore, 0.55, 1e-12);
  EXPECT_DOUBLE_EQ(engine.GetStatistics().falsePositiveRate, 0.25);
  EXPECT_DOUBLE_EQ(engine.GetStatistics().detectionAccuracy, 0.75);
  EXPECT_DOUBLE_EQ(engine.GetFeedbackReliability(), 0.75);
  const auto votes = engine.GetEnsembleVotes();
  EXPECT_DOUBLE_EQ(votes.statisticalScore, 75.0);
  EXPECT_EQ(votes.statisticalVote, "High Variance");
  // Now the progress is 100000 / 20000, or 5, and the same sum would come to 1 + 0.8 + 0.05. The
  // confidence is capped at 1, although the progress it is made from is not.
  Peer::SetPhase(engine, 4, 100000);
  EXPECT_DOUBLE_EQ(engine.GetLearningStatus().confidenceScore, 1.0);
}

TEST(CheStatusTest, LstmTrainingCountdown) {
  struct Case {
    std::int64_t samples;
    std::int64_t last_training;
    std::int32_t countdown;
  };
  // The countdown is the interval less the samples seen since the last training. At 1200 samples
  // with a training at 1000, 200 of 500 have passed and 300 remain; at 6000 with a training at
  // 5500, 500 of 800 have passed. A training that is overdue shows 0, never a negative number.
  const Case cases[] = {
      {0, 0, 120},      {110, 0, 10},       {130, 0, 0},         // first training at 120
      {500, 300, 100},  {1200, 1000, 300},  {1600, 1000, 0},     // 300 below 1000, 500 below 5000
      {6000, 5500, 300}, {7000, 5500, 0},                        // then 800
  };
  auto runtime = std::make_shared<FakeRuntime>();
  for (const auto& c : cases) {
    CHEEngine engine(OptionsWith(runtime));
    Peer::SetPhase(engine, 0, 0, c.samples);
    Peer::SetLastLstmTraining(engine, c.last_training);
    EXPECT_EQ(engine.GetStatistics().samplesUntilNextTraining, c.countdown) << c.samples << "/" << c.last_training;
  }
}

TEST(CheStatusTest, LstmRateFollowsTheSamplesAndHalvesWhenTheLossStands) {
  auto runtime = std::make_shared<FakeRuntime>();
  {
    CHEEngine engine(OptionsWith(runtime));
    Peer::SetPhase(engine, 0, 0, 100);
    // The exponent is the sample total divided by 100000, so 100 samples take the rate down by
    // about a thousandth.
    EXPECT_DOUBLE_EQ(engine.GetStatistics().lstmLearningRate, 0.01 * std::exp(-0.001));  // 0.00999
  }
  CHEEngine engine(OptionsWith(runtime));
  Peer::SetPhase(engine, 4, 0, 1'000'000);  // 0.01 x e^-10 is below the floor
  // The loss stays 0.5: the first call sees a change from 0, the next ten
  // count the standstill up to 10, the twelfth passes 10 and halves.
  EXPECT_DOUBLE_EQ(engine.GetStatistics().lstmGradientNorm, 0.05);
  EXPECT_DOUBLE_EQ(engine.GetStatistics().lstmGradientNorm, 0.0);
  // GetStatistics is more than a read here: every call compares the loss with that of the call
  // before and counts the standstill. The number and order of the calls in this test are therefore
  // part of it, and one more call anywhere above would move the halving forward.
  for (int call = 3; call <= 11; ++call) {
    EXPECT_DOUBLE_EQ(engine.GetStatistics().lstmLearningRate, 0.0001) << call;
  }
  // Half of the floor of 0.0001, so the halving is applied after the floor and may take the rate
  // below it.
  EXPECT_DOUBLE_EQ(engine.GetStatistics().lstmLearningRate, 0.00005);
}

TEST(CheStatusTest, LstmFiguresOnceItHasScored) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  Peer::ScoreLstmOnce(engine);
  const auto s = engine.GetStatistics();
  EXPECT_EQ(s.lstmProcessedSamples, 1);
  EXPECT_DOUBLE_EQ(s.nnValidationAccuracy, 0.85);
  // The loss is what the accuracy leaves, 1 - 0.85, and the reconstruction error is half of the
  // loss. Both come out of a subtraction that is not exact in binary, hence the tolerance.
  EXPECT_NEAR(s.lstmTrainingLoss, 0.15, 1e-12);
  EXPECT_NEAR(s.lstmReconstructionError, 0.075, 1e-12);
  EXPECT_FALSE(s.isTraining);
}

TEST(CheStatusTest, LstmVoteGrowsWithTheSamples) {
  struct Case {
    std::int64_t samples;
    double score;
    const char* vote;
  };
  // From 5000 to 5250 samples the score gains one point, and a score of exactly 70 still reads
  // "Learning". At 20000 that slope would give 130, but the expected score is 90.
  const Case cases[] = {{100, 0.0, "Learning"}, {5000, 70.0, "Learning"}, {5250, 71.0, "Normal"},
                        {20000, 90.0, "Normal"}};
  auto runtime = std::make_shared<FakeRuntime>();
  for (const auto& c : cases) {
    CHEEngine engine(OptionsWith(runtime));
    Peer::SetPhase(engine, 0, 0, c.samples);
    const auto votes = engine.GetEnsembleVotes();
    EXPECT_DOUBLE_EQ(votes.lstmScore, c.score) << c.samples;
    EXPECT_EQ(votes.lstmVote, c.vote) << c.samples;
  }
}

TEST(CheStatusTest, PatternsCountInTheStatisticsAndTheVote) {
  auto runtime = std::make_shared<FakeRuntime>();
  // Tuesday 15 December 2026, 14:30 local time.
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, so 11 is December. With tm_isdst at -1, mktime
  // works out daylight saving itself. Building the moment from local time keeps the hour at 14 in
  // whatever zone the test runs, which the temporal patterns depend on.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  runtime->SetSystemNow(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  CHEEngine engine(OptionsWith(runtime));
  StateMetrics quiet;
  quiet.cpu_usage = 37.9;
  quiet.memory_usage = 45;
  quiet.gpu_usage = 10;
  // Ten records at one time of day: an hourly and a quarter-hour temporal
  // pattern, and (mean CPU above 30) one activity pattern.
  Peer::LearnPatterns(engine, quiet, 10);
  const auto s = engine.GetStatistics();
  EXPECT_EQ(s.totalPatternsLearned, 3);
  EXPECT_DOUBLE_EQ(s.memoryUsageMB, 5.0 + 0.001 * 3);
  // The vote counts the temporal patterns only.
  const auto votes = engine.GetEnsembleVotes();
  EXPECT_DOUBLE_EQ(votes.patternScore, 20.0);
  EXPECT_EQ(votes.patternVote, "Learning");
}

TEST(CheStatusTest, PipelineStatisticsWithoutDatabaseReportOnlyTheWindow) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  const auto stats = engine.GetPipelineStageStats(1);
  // No database was given to this engine, yet the window is still filled in: one hour, as 3600
  // seconds. The list of stages is simply empty, and the call does not fail.
  EXPECT_EQ(stats.windowSeconds, 3600);
  EXPECT_TRUE(stats.stages.empty());
}

// ---- Maintenance and helpers -----------------------------------------------------

TEST(CheMaintenanceTest, CriticalFixesTrimResetAndBoundTheQueue) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  CHEEngine::ComponentBaseline long_history;
  long_history.mean = 50;
  long_history.std_dev = 10;
  long_history.count = 1001;
  long_history.recent_values.assign(1001, 50.0);
  CHEEngine::ComponentBaseline exact_history = long_history;
  exact_history.recent_values.assign(1000, 50.0);
  CHEEngine::ComponentBaseline flat;  // std 0: reset
  flat.mean = 3;
  flat.count = 10;
  CHEEngine::ComponentBaseline negative;  // any spread exceeds 5 x a negative mean
  negative.mean = -1;
  negative.std_dev = 0.5;
  negative.count = 10;
  Peer::PutBaseline(engine, "long", long_history);
  Peer::PutBaseline(engine, "exact", exact_history);
  Peer::PutBaseline(engine, "flat", flat);
  Peer::PutBaseline(engine, "negative", negative);
  Peer::AddAlerts(engine, 1001);
  Peer::FillQueue(engine, 10001);

  // The first history and the alert list hold 1001 entries, one above the limit, and lose 500
  // each, which leaves 501. The history of exactly 1000 is not touched. The queue goes down to its
  // newest 1000 samples: with values from 0 to 10000, the first one kept is 9001.
  engine.ApplyCriticalFixes();
  EXPECT_EQ(Peer::Baseline(engine, "long")->recent_values.size(), 501u);
  EXPECT_EQ(Peer::Baseline(engine, "exact")->recent_values.size(), 1000u);
  EXPECT_EQ(Peer::Baseline(engine, "flat")->count, 0);
  // A minimum this large is the starting value of a fresh baseline, so the entry was reset as a
  // whole and the next value will set both ends again.
  EXPECT_GT(Peer::Baseline(engine, "flat")->min_value, 1e300);
  EXPECT_EQ(Peer::Baseline(engine, "negative")->count, 0);
  EXPECT_EQ(Peer::Alerts(engine), 501u);
  EXPECT_EQ(engine.QueuedSamples(), 1000u);
  EXPECT_DOUBLE_EQ(Peer::FrontValue(engine), 9001.0);  // the newest are kept
}

TEST(CheMaintenanceTest, CriticalFixesReplaceANetworkThatAnswersNaN) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  const auto sound = Peer::Network(engine);
  engine.ApplyCriticalFixes();
  EXPECT_EQ(Peer::Network(engine), sound);  // a sound network stays

  auto poisoned = std::make_shared<PoisonedNetwork>();
  poisoned->Poison();
  // Makes sure of the starting point: without a NaN answer from this network, the replacement
  // below would have no cause.
  ASSERT_TRUE(std::isnan(poisoned->Predict(std::vector<double>(20, 0.5)).front()));
  Peer::SetNetwork(engine, poisoned);
  engine.ApplyCriticalFixes();
  const auto replaced = Peer::Network(engine);
  ASSERT_NE(replaced, nullptr);
  // The test still holds the old network, so its memory cannot be reused for the new one, and a
  // different address does mean a different network.
  EXPECT_NE(replaced, poisoned);
  for (const double value : replaced->Predict(std::vector<double>(20, 0.5))) EXPECT_TRUE(std::isfinite(value));
  engine.ApplyCriticalFixes();
  EXPECT_EQ(Peer::Network(engine), replaced);  // the next check finds it sound
}

// The cool-down is kept per title, system state and first component, for
// 1800 s of the steady clock when the title is thermal and 300 s otherwise.
TEST(CheMaintenanceTest, AlertCooldownPerTitleStateAndComponentOnTheSteadyClock) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  struct Case {
    // A thermal title such as "GPU Thermal limit" is still held back after 1799 s. Another title
    // is held back at 299 s but free at exactly 300 s, so the end of the period no longer belongs
    // to it.
    const char* title;
    std::int64_t second_after;
    bool in_cooldown;
  };
  const Case cases[] = {
      {"CPU Temperature high", 1000, true}, {"CPU Temperature high", 1801, false},
      {"GPU Thermal limit", 1799, true},    {"Memory pressure", 299, true},
      {"Memory pressure", 300, false},
  };
  // Gives each case a component of its own. Titles come twice in the table, and without this the
  // second case would meet the cool-down that the first one started.
  int n = 0;
  for (const auto& c : cases) {
    CHEEngine::RecentAlert alert;
    alert.title = c.title;
    alert.system_state = "IDLE";
    alert.component_ids = {"cpu" + std::to_string(n++)};
    // The question also has an effect: an alert that is not in cool-down is noted at this moment,
    // and its period begins. The first call for a key therefore answers false, and the same call
    // repeated answers true.
    EXPECT_FALSE(engine.IsAlertInCooldown(alert)) << c.title;
    runtime->Advance(std::chrono::seconds(c.second_after));
    EXPECT_EQ(engine.IsAlertInCooldown(alert), c.in_cooldown) << c.title << " +" << c.second_after;
  }
  // Another state or another component is another key; no component at all
  // is a key of its own.
  CHEEngine::RecentAlert alert;
  alert.title = "Disk busy";
  alert.system_state = "IDLE";
  alert.component_ids = {"sda"};
  EXPECT_FALSE(engine.IsAlertInCooldown(alert));
  alert.system_state = "WORKING";
  EXPECT_FALSE(engine.IsAlertInCooldown(alert));
  alert.component_ids = {"sdb"};
  EXPECT_FALSE(engine.IsAlertInCooldown(alert));
  alert.component_ids.clear();
  EXPECT_FALSE(engine.IsAlertInCooldown(alert));
  EXPECT_TRUE(engine.IsAlertInCooldown(alert));
  alert.component_ids = {"sdb"};
  // The entry for sdb has outlived the calls for the other key, since the clock has not moved in
  // between.
  EXPECT_TRUE(engine.IsAlertInCooldown(alert));
}

TEST(CheMaintenanceTest, SustainedAnomalyOverElevenSeconds) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  EXPECT_FALSE(engine.IsSustainedAnomaly("a", 3));
  runtime->Advance(500ms);
  EXPECT_TRUE(engine.IsSustainedAnomaly("a", 3));  // mean 3 > 2.5
  // A value of 6 is enough at its first sighting, while 3 had to be seen twice. The two names are
  // kept apart, so b gains nothing from the values of a.
  EXPECT_TRUE(engine.IsSustainedAnomaly("b", 6));
  runtime->Advance(11s);  // the old values age out
  // With the earlier values gone, this 3 stands alone again and is judged like the very first one.
  EXPECT_FALSE(engine.IsSustainedAnomaly("a", 3));
}

TEST(CheMaintenanceTest, SignificantDeviationThresholds) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  CHEEngine::ComponentBaseline baseline;
  baseline.count = 100;
  baseline.mean = 10;
  baseline.std_dev = 1;
  baseline.max_value = 20;
  // The score passed as the third argument is what is held against the limit, not the distance of
  // this value: 50 lies 40 spreads above the mean, and a score of 3.75 is still refused. The
  // limits themselves do not count as passed, and fewer than 100 learned values rule out a
  // deviation whatever the score.
  const CHEEngine::TelemetryData sample{"Disk", "d", "read_rate", 50, 0, 1, true};
  const int gaming = static_cast<int>(SystemState::GAMING);
  const int idle = static_cast<int>(SystemState::IDLE);
  Peer::SetPhase(engine, 4, 0);
  EXPECT_FALSE(engine.IsSignificantDeviation(sample, baseline, 3.75, gaming));
  EXPECT_TRUE(engine.IsSignificantDeviation(sample, baseline, 3.76, gaming));
  Peer::SetPhase(engine, 0, 0);
  EXPECT_FALSE(engine.IsSignificantDeviation(sample, baseline, 4.0, idle));
  EXPECT_TRUE(engine.IsSignificantDeviation(sample, baseline, 4.01, idle));
  baseline.count = 99;
  EXPECT_FALSE(engine.IsSignificantDeviation(sample, baseline, 100, idle));
}

TEST(CheHelpersTest, TrendsNamesErrorsAndEscapes) {
  // A trend needs at least five values, and in the second list the step from 3 down to 2 is enough
  // to break it.
  EXPECT_TRUE(CHEEngine::IsRisingTrend({1, 2, 3, 4, 5}));
  EXPECT_FALSE(CHEEngine::IsRisingTrend({1, 2, 3, 2, 5}));
  EXPECT_FALSE(CHEEngine::IsRisingTrend({1, 2, 3, 4}));
  EXPECT_TRUE(CHEEngine::IsFallingTrend({5, 4, 3, 2, 1}));

  EXPECT_EQ(CHEEngine::NormalizeProcessName("Chrome.EXE"), "chrome");
  EXPECT_EQ(CHEEngine::NormalizeProcessName("a.exe"), "a");
  // The ending is removed only when something is left in front of it, so a name made of nothing
  // but .exe keeps it and never becomes empty.
  EXPECT_EQ(CHEEngine::NormalizeProcessName(".exe"), ".exe");
  EXPECT_EQ(CHEEngine::NormalizeProcessName("setup.exe.bak"), "setup.exe.bak");

  // Only the two positions that both vectors have are compared: the squared differences 0 and 4
  // have the mean 2, and the error is its root. With no common position the result is NaN, so a
  // caller has to check for that before comparing.
  EXPECT_DOUBLE_EQ(CHEEngine::ComputeReconstructionError({1, 2}, {1, 4, 9}), std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(CHEEngine::ComputeReconstructionError({}, {})));

  EXPECT_EQ(CHEEngine::EscapeJsonString("a\"b\\c\td\ne\rf"), "a\\\"b\\\\c\\td\\ne\\rf");
  // Other control bytes would break the JSON they go into.
  EXPECT_EQ(CHEEngine::EscapeJsonString("bell\a"), "bell\\u0007");
}

}  // namespace
}  // namespace Brenmoor::CHE

// ---- Restart over a real database --------------------------------------------

namespace Brenmoor::CHE {
namespace {

// A fresh database with the whole schema, a facade and a writer of its own.
class CheRestartTest : public PersistenceTest {
 protected:
  // The engine's options, with its model files in a folder of the test's own.
  CHEEngine::Options OptionsWithModels(std::shared_ptr<FakeRuntime> runtime) {
    // Starts from the common options, so runtime and seed stay the same. The folder belongs to the
    // fixture and therefore outlives the engines that a test body creates.
    CHEEngine::Options options = OptionsWith(std::move(runtime));
    options.modelFolder = models_.path().string();
    return options;
  }

  brenmoor::testing::TempFolder models_;
};

// The fake clock and threads, except that a training run does not begin
// (nor so see a stop request) until the test releases it, and that the
// clock moves only when the one thread under watch has parked in a wait, so
// a test can move it one wait at a time.
class HeldTrainingRuntime final : public brenmoor::platform::Runtime {
 public:
  brenmoor::platform::SteadyTime SteadyNow() const override { return fake_->SteadyNow(); }
  brenmoor::platform::SystemTime SystemNow() const override { return fake_->SystemNow(); }
  bool WaitFor(std::chrono::nanoseconds duration, const brenmoor::platform::StopSignal& stop) override {
    std::unique_lock lock(mutex_);
    // Other threads wait on the fake clock as usual. The lock is released first, since a wait that
    // kept it would block the watched thread and the stepping.
    if (std::this_thread::get_id() != watched_) {
      lock.unlock();
      return fake_->WaitFor(duration, stop);
    }
    // The end is fixed under the lock and before the wait is announced. StepWatchedWaits moves the
    // clock under the same lock, so a step cannot slip in between and push the end further away.
    const auto end = fake_->SteadyNow() + duration;
    ++watched_waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return fake_->SteadyNow() >= end || stop.Requested(); });
    return fake_->SteadyNow() >= end;
  }
  brenmoor::platform::RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    if (name != "lstm-training") return fake_->StartThread(std::move(name), std::move(body));
    // The gate sits inside the new thread, so StartThread returns at once and the engine sees its
    // run as started. The body reads neither the clock nor a stop request until released_ is set.
    return fake_->StartThread(std::move(name), [this, body = std::move(body)] {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      body();
    });
  }

  void WatchThisThread() {
    // Has to be called on the thread to be watched, before its first wait; an earlier wait would
    // go to the fake runtime and not be counted.
    std::lock_guard lock(mutex_);
    watched_ = std::this_thread::get_id();
  }
  // Moves the clock by `step` each time the watched thread parks, until
  // `done` holds. False when the thread neither parked nor finished (within
  // 10 s of real time, the limit of a hung test).
  bool StepWatchedWaits(std::chrono::nanoseconds step, const std::function<bool()>& done) {
    // Each pass answers one wait: it needs watched_waits_ to go beyond the number already seen,
    // then moves the clock once. A step must therefore cover a whole wait, since a thread that
    // stays parked adds no new wait and the next pass would run into the 10 s limit.
    for (int seen = 0; seen < 1000; ++seen) {
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return done() || watched_waits_ > seen; })) return false;
        if (done()) return true;
        fake_->Advance(step);
      }
      // Wakes the watched thread after the lock is released, so it can look at the moved clock.
      // Advancing the fake runtime does not notify this condition variable.
      changed_.notify_all();
    }
    return false;
  }
  void Finished() {
    { std::lock_guard lock(mutex_); }
    // The lock just above is taken and dropped on purpose. The caller sets its flag without it,
    // and passing through the lock ensures that the stepping thread is either still to check
    // done() or already waiting, so this notice is not lost between the two.
    changed_.notify_all();
  }
  void ReleaseTraining() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  FakeRuntime& fake() { return *fake_; }

 private:
  std::shared_ptr<FakeRuntime> fake_ = std::make_shared<FakeRuntime>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id watched_;
  int watched_waits_ = 0;
  bool released_ = false;
};

TEST_F(CheRestartTest, StopGivesUpOnATrainingRunThatDoesNotEndAndSavesTheRest) {
  auto runtime = std::make_shared<HeldTrainingRuntime>();
  brenmoor::testing::TempFolder models;
  CHEEngine::Options options;
  options.runtime = runtime;
  options.randomSeed = 7;
  options.modelFolder = models.path().string();
  CHEEngine engine(options);
  ASSERT_TRUE(engine.Initialize(nullptr, facade_.get()));
  ASSERT_TRUE(engine.Start());
  Peer::StartLstmTraining(engine);
  const std::filesystem::path network_file = engine.GetCheAiFilePath("neural_network.dat");
  // Removed before the stop, so that finding the file afterwards proves that this stop has written
  // it.
  std::filesystem::remove(network_file);

  const auto asked = runtime->SteadyNow();
  const auto training_until = asked + 3s;
  std::atomic<bool> stopped{false};
  bool stop_result = false;
  brenmoor::platform::SteadyTime stopped_at{};
  std::thread stopper([&] {
    runtime->WatchThisThread();
    // Two limits: 3 s for the training run and 60 s for the stop as a whole. The run is held back
    // and will miss the first, while the second leaves room to save the rest.
    stop_result = engine.Stop(CHEEngine::StopBounds{training_until, asked + 60s});
    stopped_at = runtime->SteadyNow();
    // Set last. The result and the time are plain variables, and the main thread reads them only
    // after it has seen this atomic flag.
    stopped = true;
    runtime->Finished();
  });
  // The clock moves by the stop's own 100 ms polls; a stop that joined the
  // run would never park and never return.
  const bool returned = runtime->StepWatchedWaits(100ms, [&] { return stopped.load(); });
  EXPECT_TRUE(returned) << "the stop did not return while the training run held on";
  if (returned) {
    EXPECT_TRUE(stop_result);
    // At 100 ms a step, the 3 s allowed to the run pass in 30 polls, and the stop gives up exactly
    // at that limit rather than one poll later.
    EXPECT_EQ(stopped_at, training_until);
    EXPECT_TRUE(Peer::LstmTraining(engine));
    EXPECT_TRUE(engine.LeftTrainingRunRunning());
    EXPECT_TRUE(std::filesystem::exists(network_file));
  }

  // The run, let go now, sees the stop's request and ends.
  runtime->ReleaseTraining();
  // Joined only after the release: a stop that did hang on the run can end now, and the test fails
  // with a message instead of blocking here.
  stopper.join();
  EXPECT_TRUE(runtime->fake().AwaitAllThreadsEnded());
  EXPECT_FALSE(Peer::LstmTraining(engine));
}

// A run that has trained and waits out its pause before the next, on a
// clock nobody moves (a replay's): the stop's request ends the pause, and
// the stop, which waits for the run's end rather than for its own polls,
// returns with the run ended and nothing left running.
TEST_F(CheRestartTest, StopEndsARunInItsPauseWithoutTheClockMoving) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWithModels(runtime));
  ASSERT_TRUE(engine.Initialize(nullptr, facade_.get()));
  ASSERT_TRUE(engine.Start());
  Peer::StartLstmTraining(engine);
  // Tells the two phases of a run apart: no training work is pending any more, while the next line
  // finds the run itself still alive.
  ASSERT_TRUE(Eventually([&] { return !engine.IsLstmTrainingRunPending(); }));
  ASSERT_TRUE(Peer::LstmTraining(engine));  // in its pause

  // Asks for a thread of its own. A deferred call would run only when its result is fetched, and
  // wait_for would report it as deferred rather than ready.
  auto stop = std::async(std::launch::async, [&] { return engine.Stop(); });
  // Only the limit of a hung test: the clock never moves here.
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "the stop waited for a clock nobody moves";
  EXPECT_TRUE(stop.get());
  EXPECT_FALSE(Peer::LstmTraining(engine));
  EXPECT_FALSE(engine.LeftTrainingRunRunning());
  EXPECT_TRUE(std::filesystem::exists(engine.GetCheAiFilePath("lstm_model.dat")));
}

TEST_F(CheRestartTest, StatisticsCountTheStoredSignatures) {
  Exec("INSERT INTO che_behavioral_signatures (machine_id, process_name, process_path, avg_cpu_usage, "
       "trust_score, execution_count, first_seen, last_seen) VALUES "
       "('local', 'sshd', '/usr/sbin/sshd', 0.1, 0.9, 4, 100, 200), "
       "('local', 'cron', '/usr/sbin/cron', 0.0, 0.9, 2, 100, 200), "
       "('local', 'bash', '/usr/bin/bash', 1.5, 0.8, 9, 100, 200)");
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWithModels(runtime));
  ASSERT_TRUE(engine.Initialize(nullptr, facade_.get()));
  const auto s = engine.GetStatistics();
  EXPECT_EQ(s.totalBehavioralSignatures, 3);
  // Each signature read from the database adds 0.002 to the base of 5, twice the 0.001 that a
  // learned pattern adds.
  EXPECT_DOUBLE_EQ(s.memoryUsageMB, 5.0 + 0.002 * 3);
}

TEST_F(CheRestartTest, StopSavesTheProgressAndARestartGoesOnFromIt) {
  auto runtime = std::make_shared<FakeRuntime>();
  {
    CHEEngine first(OptionsWith(runtime));
    ASSERT_TRUE(first.Initialize(nullptr, facade_.get()));
    ASSERT_TRUE(first.Start());
    for (int i = 0; i < 37; ++i) first.ProcessTelemetryBatch(Snapshot(2.0 + i % 3));
    ASSERT_TRUE(Eventually([&] { return first.GetStatistics().totalSamplesProcessed == 37; }));
    first.Stop();
    // The save is a job of the writer that reads the engine when it runs.
    ASSERT_TRUE(queue_->WaitForDrain(10000));
  }
  CHEEngine second(OptionsWith(runtime));
  ASSERT_TRUE(second.Initialize(nullptr, facade_.get()));
  // The second engine is never started, so its 37 samples can only have come from what Initialize
  // loaded. The progress follows from that number against the first target of 500.
  EXPECT_EQ(second.GetStatistics().totalSamplesProcessed, 37);
  EXPECT_EQ(second.GetLearningStatus().phaseNumber, 0);
  EXPECT_DOUBLE_EQ(second.GetLearningStatus().learningProgress, 37.0 / 500.0);
}

}  // namespace
}  // namespace Brenmoor::CHE

// ---- Model files in the platform's data folder -------------------------------

namespace Brenmoor::CHE {
namespace {

TEST(CheModelFolderTest, ModelFilesLiveInThePlatformDataFolder) {
  brenmoor::testing::TempDataFolder data;
  // A data folder whose path is longer than the old 260-byte limit of the
  // variable: it is still the data folder the database uses.
  const std::filesystem::path deep = data.program_data() / std::string(150, 'p') / std::string(150, 'q');
  // The length is split over two folder names because common file systems limit a single name to
  // 255 bytes. The variable is set before the data folder is asked for and before the engine is
  // built, so both see the long path.
  ASSERT_EQ(::setenv("ProgramData", deep.c_str(), 1), 0);
  const std::filesystem::path expected = brenmoor::platform::DataFolder();
  ASSERT_EQ(expected, deep / "Brenmoor");
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  CHEEngine::Options options;
  options.runtime = runtime;
  options.randomSeed = 7;
  CHEEngine engine(options);
  EXPECT_EQ(engine.GetCheAiFilePath("lstm_model.dat"), (expected / "che_ai" / "lstm_model.dat").string());
  // The folder exists although the test did not create it, so a model file can be written at the
  // returned path straight away.
  EXPECT_TRUE(std::filesystem::is_directory(expected / "che_ai"));
  EXPECT_EQ(engine.GetLegacyDataDatabaseFolder(), expected / "database");
}

}  // namespace
}  // namespace Brenmoor::CHE
