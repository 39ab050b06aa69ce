// The engine's per-sample pipeline: statistics, ageing, seasonal
// temperatures, the metrics assembly and the cadences of its steps, driven
// item by item on the test's thread, and the replay of whole runs through
// the worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/che_feed.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/che_time_context.h"
#include "Core/che/cloud_connection.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/che_support_rows.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/http/http_client.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tools/che-replay/replay.h"
#include "tools/che-replay/scenarios.h"

namespace Brenmoor::CHE {

class CHEEngineTestPeer {
 public:
  static void Process(CHEEngine& engine, const CHEEngine::TelemetryData& item) { engine.ProcessDataBatch(item); }
  static void SetTotal(CHEEngine& engine, std::int64_t total) { engine.total_samples_ = total; }
  static void UpdatePhase(CHEEngine& engine) { engine.UpdateLearningPhase(); }
  static void SetDatabase(CHEEngine& engine, Database::DbOperationsHandler* db) { engine.db_handler_ = db; }
  static void PutBaseline(CHEEngine& engine, const std::string& key, CHEEngine::ComponentBaseline baseline) {
    std::lock_guard lock(engine.baselines_mutex_);
    engine.baselines_[key] = std::move(baseline);
  }
  static CHEEngine::ComponentBaseline Baseline(CHEEngine& engine, const std::string& key) {
    std::lock_guard lock(engine.baselines_mutex_);
    return engine.baselines_[key];
  }
  static std::optional<CHEEngine::ComponentBaseline> Contextual(CHEEngine& engine, const std::string& key) {
    std::lock_guard lock(engine.baselines_mutex_);
    auto found = engine.learned_baselines_.find(key);
    if (found == engine.learned_baselines_.end()) return std::nullopt;
    return found->second;
  }
  static void Age(CHEEngine& engine, const std::string& key) { engine.AgeRunningStatistics(key); }
  static void UpdateContextual(CHEEngine& engine, const std::string& key, double value, const std::string& context) {
    engine.UpdateContextualBaseline(key, value, context);
  }
  static double Deviation(const CHEEngine::ComponentBaseline& baseline, double value) {
    return CHEEngine::CalculateDeviation(baseline, value);
  }
  static void PutSeasonal(CHEEngine& engine, const std::string& key, double mean, int count) {
    std::lock_guard lock(engine.seasonal_mutex_);
    engine.seasonal_baselines_[key] = {mean, count};
  }
  static CHEEngine::SeasonalBaseline Seasonal(CHEEngine& engine, const std::string& key) {
    std::lock_guard lock(engine.seasonal_mutex_);
    return engine.seasonal_baselines_[key];
  }
  static void SeasonalStep(CHEEngine& engine, const char* component, double temperature, int hour) {
    engine.UpdateSeasonalBaseline(component, temperature, hour, 0);
  }
  // As though the component's load had run through `segments` (a load and
  // its seconds each), one reading a second, the last one now.
  static void LoadHistory(CHEEngine& engine, const char* component,
                          const std::vector<std::pair<double, int>>& segments) {
    int seconds = 0;
    for (const auto& segment : segments) seconds += segment.second;
    const auto now = engine.runtime_->SteadyNow();
    CoolerLag lag;
    int at = 0;
    for (const auto& [load, length] : segments) {
      for (int i = 0; i < length; ++i, ++at) lag.Follow(load, now - std::chrono::seconds(seconds - 1 - at));
    }
    std::lock_guard lock(engine.seasonal_mutex_);
    engine.seasonal_lags_[component] = lag;
  }
  static std::size_t PatternHistory(CHEEngine& engine) { return engine.pattern_memory_->HistorySize(); }
  static std::uint64_t TrainCycles(CHEEngine& engine) {
    return engine.neural_network_.load()->GetStatistics().train_cycles;
  }
  static LSTMNetwork& Lstm(CHEEngine& engine) { return *engine.lstm_network_; }
  static SystemState State(CHEEngine& engine) { return engine.state_detector_->GetCurrentState(); }
  // The learning counters: `phase` and the samples counted in it, which give
  // the proposals their learning confidence.
  // A program of the process list as the per-process intake keeps it, now:
  // the collector hands the engine its list before the batch.
  static void AddProcessSample(CHEEngine& engine, const std::string& name, double cpu_percent, double memory_mb = 0.0) {
    std::lock_guard lock(engine.process_samples_mutex_);
    engine.process_samples_.push_back(
        {name, "", cpu_percent, memory_mb, 0.0, 0.0, 0.0, engine.runtime_->SteadyNow()});
  }
  static void SetLearning(CHEEngine& engine, std::int32_t phase, std::int64_t phase_samples) {
    engine.learning_phase_ = phase;
    engine.phase_samples_ = phase_samples;
  }
};

namespace {

using brenmoor::platform::FakeRuntime;
using Peer = CHEEngineTestPeer;
using Item = CHEEngine::TelemetryBatch::Item;

CHEEngine::Options OptionsWith(std::shared_ptr<FakeRuntime> runtime) {
  CHEEngine::Options options;
  options.runtime = std::move(runtime);
  options.randomSeed = 3;
  return options;
}

// Runs one batch through the pipeline on this thread, as the worker would.
void Feed(CHEEngine& engine, const std::vector<Item>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    Peer::Process(engine, {item.component_type, item.component_id, item.metric_name, item.value, 0, 1,
                           i + 1 == items.size()});
  }
}

std::vector<Item> ProcessItems(int count) {
  std::vector<Item> items;
  for (int i = 0; i < count; ++i) items.push_back({"Process", "p" + std::to_string(i), "cpu_percent", 1.0 + i});
  return items;
}

class PipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine{OptionsWith(runtime)};
};

// ---- Validation, running statistics, ageing ---------------------------------

TEST_F(PipelineTest, RefusedItemsChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Item& bad : {Item{"CPU", "CPU0", "utilization_percent", nan}, Item{"CPU", "CPU0", "temperature", 150.1},
                          Item{"CPU", "CPU\xe2\x84\xa2", "temperature", 50.0}, Item{"CPU", "", "temperature", 50.0}}) {
    Feed(engine, {bad});
  }
  EXPECT_EQ(engine.GetStatistics().totalSamplesProcessed, 0);
  EXPECT_EQ(engine.ProcessedItems(), 4);
  EXPECT_EQ(Peer::Baseline(engine, "CPU_CPU0_temperature").count, 0);
}

TEST_F(PipelineTest, RunningStatisticsAreKeyedByTypeIdAndMetric) {
  Feed(engine, {{"CPU", "CPU0", "utilization_percent", 10.0}});
  Feed(engine, {{"CPU", "CPU0", "utilization_percent", 14.0}});
  const auto cpu = Peer::Baseline(engine, "CPU_CPU0_utilization_percent");
  EXPECT_EQ(cpu.count, 2);
  EXPECT_DOUBLE_EQ(cpu.mean, 12.0);
  EXPECT_DOUBLE_EQ(cpu.variance, 8.0);  // (10 - 14)^2 / 2
  EXPECT_EQ(engine.GetStatistics().totalSamplesProcessed, 2);
}

TEST_F(PipelineTest, AgeingKeepsTheSpreadAndCapsIt) {
  // 10000 values with variance 4: ageing keeps that variance at count 1000.
  CHEEngine::ComponentBaseline wide;
  wide.count = 10000;
  wide.mean = 50.0;
  wide.m2 = 4.0 * 9999;
  wide.variance = 4.0;
  wide.std_dev = 2.0;
  Peer::PutBaseline(engine, "CPU_CPU0_temperature", wide);
  Peer::Age(engine, "CPU_CPU0_temperature");
  auto aged = Peer::Baseline(engine, "CPU_CPU0_temperature");
  EXPECT_EQ(aged.count, 1000);
  EXPECT_DOUBLE_EQ(aged.mean, 47.5);
  EXPECT_NEAR(aged.variance, 4.0, 1e-9);
  EXPECT_NEAR(aged.m2, 4.0 * 999, 1e-6);
  // The next value at the mean leaves the spread about where it was, not
  // ten times wider.
  Feed(engine, {{"CPU", "CPU0", "temperature", 47.5}});
  aged = Peer::Baseline(engine, "CPU_CPU0_temperature");
  EXPECT_EQ(aged.count, 1001);
  EXPECT_NEAR(aged.variance, 4.0, 0.01);

  // A spread above twice the mean is capped, and stays capped after an update.
  CHEEngine::ComponentBaseline spread;
  spread.count = 2000;
  spread.mean = 1.0;
  spread.m2 = 25.0 * 1999;
  spread.variance = 25.0;
  spread.std_dev = 5.0;
  Peer::PutBaseline(engine, "Disk_d_read_speed", spread);
  Feed(engine, {{"Disk", "d", "read_speed", 1.0}});
  const auto capped = Peer::Baseline(engine, "Disk_d_read_speed");
  EXPECT_NEAR(capped.std_dev, 2.0, 0.01);
  EXPECT_NEAR(capped.variance, capped.std_dev * capped.std_dev, 1e-9);
  EXPECT_NEAR(capped.m2, capped.variance * (capped.count - 1), 1e-6);

  // A negative mean caps by its size: the spread never turns negative.
  CHEEngine::ComponentBaseline negative = spread;
  negative.mean = -1.0;
  Peer::PutBaseline(engine, "Sensor_s_offset", negative);
  Peer::Age(engine, "Sensor_s_offset");
  EXPECT_DOUBLE_EQ(Peer::Baseline(engine, "Sensor_s_offset").std_dev, 2.0);
}

TEST(PipelineDeviationTest, ByCountSpreadAndMean) {
  struct Case {
    int count;
    double mean;
    double std_dev;
    double value;
    double deviation;
  } cases[] = {
      {9, 50.0, 5.0, 80.0, 0.0},       // too few values
      {10, 50.0, 5.0, 60.0, 2.0},      // by the spread
      {10, 50.0, 0.0005, 60.0, 0.2},   // spread too small: by the mean
      {10, -50.0, 0.0, -60.0, -0.2},   // divided by the signed mean
      {10, 0.0005, 0.0, 60.0, 0.0},    // neither
  };
  for (const Case& c : cases) {
    CHEEngine::ComponentBaseline baseline;
    baseline.count = c.count;
    baseline.mean = c.mean;
    baseline.std_dev = c.std_dev;
    EXPECT_DOUBLE_EQ(Peer::Deviation(baseline, c.value), c.deviation) << c.count << " " << c.mean << " " << c.std_dev;
  }
}

TEST_F(PipelineTest, ContextualBaselinesAreUsedFromTheirThirtyFirstValue) {
  for (int i = 0; i < 40; ++i) Feed(engine, {{"CPU", "CPU0", "temperature", 40.0 + i % 2}});
  for (int i = 0; i < 30; ++i) Peer::UpdateContextual(engine, "CPU_CPU0_temperature", 70.0, "GAMING");
  EXPECT_NEAR(engine.GetContextualBaseline("CPU_CPU0", "temperature", "GAMING").mean, 40.5, 0.1);
  Peer::UpdateContextual(engine, "CPU_CPU0_temperature", 70.0, "GAMING");
  const auto learned = engine.GetContextualBaseline("CPU_CPU0", "temperature", "GAMING");
  EXPECT_EQ(learned.count, 31);
  EXPECT_DOUBLE_EQ(learned.mean, 70.0);
  // The contextual update leaves the range and the history alone.
  EXPECT_TRUE(learned.recent_values.empty());
}

// ---- State metrics and cadences -------------------------------------------------

TEST_F(PipelineTest, MetricsAssembleBetweenPatternSteps) {
  Peer::SetTotal(engine, 1);
  Feed(engine, {{"Disk", "d", "read_speed", 12.0},
                {"Disk", "d", "write_speed", 40.0},
                {"GPU", "GPU0", "utilization_percent", 90.0},
                {"GPU", "GPU0", "load_percent", 30.0},
                {"Memory", "RAM", "utilization_percent", 55.0},
                {"Process", "a", "pid", 1.0},
                {"Process", "b", "pid", 2.0},
                {"Process", "c", "pid", 3.0}});
  StateMetrics metrics = engine.GetCurrentMetrics();
  EXPECT_DOUBLE_EQ(metrics.disk_io, 40.0);
  EXPECT_DOUBLE_EQ(metrics.gpu_usage, 30.0);  // from load_percent only
  EXPECT_DOUBLE_EQ(metrics.memory_usage, 55.0);
  EXPECT_DOUBLE_EQ(metrics.ram_usage, 55.0);
  EXPECT_EQ(metrics.process_count, 3);

  // The pattern step at 10 takes them and starts a new accumulation.
  Peer::SetTotal(engine, 9);
  Feed(engine, {{"Network", "eth0", "download_mbps", 5.0}});
  metrics = engine.GetCurrentMetrics();
  EXPECT_EQ(Peer::PatternHistory(engine), 1u);
  EXPECT_DOUBLE_EQ(metrics.disk_io, 0.0);
  EXPECT_DOUBLE_EQ(metrics.network_download, 0.0);
  EXPECT_EQ(metrics.process_count, 0);
  EXPECT_DOUBLE_EQ(metrics.memory_usage, 55.0);  // levels stay
  EXPECT_GT(metrics.timestamp, 0);
}

// The bottleneck analysis reads the drives' read and write rates and the
// adapter's upload and throughput: they are gathered like the download (the
// busiest drive's rates; the adapter's latest figures) until the pattern
// step takes them.
TEST_F(PipelineTest, DiskAndNetworkRatesReachTheBottleneckFigures) {
  Peer::SetTotal(engine, 1);
  Feed(engine, {{"Disk", "sda", "read_speed", 3.0},
                {"Disk", "sda", "write_speed", 480.0},
                {"Disk", "sdb", "read_speed", 120.0},
                {"Disk", "sdb", "write_speed", 2.0},
                {"Network", "enp3s0", "throughput_mbps", 55.0},
                {"Network", "enp3s0", "upload_mbps", 7.0},
                {"Network", "enp3s0", "download_mbps", 48.0}});
  StateMetrics metrics = engine.GetCurrentMetrics();
  EXPECT_DOUBLE_EQ(metrics.disk_read_speed, 120.0);
  EXPECT_DOUBLE_EQ(metrics.disk_write_speed, 480.0);
  EXPECT_DOUBLE_EQ(metrics.disk_io, 480.0);
  EXPECT_DOUBLE_EQ(metrics.network_upload, 7.0);
  EXPECT_DOUBLE_EQ(metrics.network_download, 48.0);
  EXPECT_DOUBLE_EQ(metrics.network_throughput, 55.0);

  Peer::SetTotal(engine, 9);
  Feed(engine, {{"Memory", "RAM", "utilization_percent", 40.0}});
  metrics = engine.GetCurrentMetrics();
  EXPECT_DOUBLE_EQ(metrics.disk_read_speed, 0.0);
  EXPECT_DOUBLE_EQ(metrics.disk_write_speed, 0.0);
  EXPECT_DOUBLE_EQ(metrics.network_upload, 0.0);
  EXPECT_DOUBLE_EQ(metrics.network_throughput, 0.0);
}

// A "make -j8" as the feed lists it: the CPU at 100 %, eight cc1plus (each
// a process of its own) among the busiest programs, make itself too idle
// to be listed. The pattern step feeds the detector one name per process:
// N = 8 names match the compile patterns (9 of them), so the process share
// is 8/9; the CPU (90..100), the GPU (0..10) and a steady CPU history hold,
// the drive's 12 MB/s is outside 50..200, so the range share is 0.75 and
// the confidence 0.4 x 8/9 + 0.6 x 0.75 = 0.806, enough (0.5) to change the
// state. Counted once by name the eight would give 0.4 x 1/9 + 0.45 = 0.494,
// and a build would never be seen as one.
TEST_F(PipelineTest, EightCompilersAreSeenAsACompile) {
  std::vector<StateDetectionTrace> pattern_steps;
  engine.SetStateTraceObserver([&](bool pattern_step, const StateDetectionTrace& trace) {
    if (pattern_step) pattern_steps.push_back(trace);
  });
  runtime->Advance(std::chrono::seconds(4));  // past the detector's 3 s between changes
  std::vector<Item> batch = {{"CPU", "Overall", "utilization_percent", 100.0},
                             {"Memory", "RAM", "utilization_percent", 46.0},
                             {"Disk", "sda", "read_speed", 0.1},
                             {"Disk", "sda", "write_speed", 12.0}};
  for (int job = 0; job < 8; ++job) {
    batch.push_back({"Process", "cc1plus", "cpu_percent", 11.8});
    batch.push_back({"Process", "cc1plus", "pid", 7100.0 + job});
  }
  for (const auto& [name, pid] : {std::pair{"firefox", 3391.0}, std::pair{"gnome-shell", 2114.0}}) {
    batch.push_back({"Process", name, "cpu_percent", 2.0});
    batch.push_back({"Process", name, "pid", pid});
  }
  // Two batches of the same processes before the pattern step: each
  // process is one name, however often it is listed.
  Peer::SetTotal(engine, 8);
  Feed(engine, batch);
  Feed(engine, batch);
  ASSERT_EQ(pattern_steps.size(), 1u);
  const StateDetectionTrace& seen = pattern_steps[0];
  EXPECT_EQ(std::count(seen.names.begin(), seen.names.end(), "cc1plus"), 8);
  EXPECT_EQ(seen.names.size(), 10u);
  EXPECT_EQ(seen.winner, SystemState::COMPILING);
  EXPECT_DOUBLE_EQ(seen.confidence, 0.4 * (8.0 / 9.0) + 0.6 * 0.75);
  EXPECT_EQ(seen.after, SystemState::COMPILING);
  EXPECT_EQ(Peer::State(engine), SystemState::COMPILING);
  // And the bottleneck analysis on these metrics reads the build as one:
  // the CPU is expected to be busy.
  const BottleneckAnalysis analysis = engine.AnalyzeBottlenecksIntelligent(engine.GetCurrentMetrics());
  EXPECT_EQ(analysis.component, "CPU");
  EXPECT_EQ(analysis.recommendation.rfind("CPU usage expected during compilation", 0), 0u) << analysis.recommendation;
}

// The idle and interrupt entries of the process list never reach the
// pipeline: the feed knows them by their fixed process ids (0 and 2^32 - 1),
// so a program named "idle" is fed like any other. The batch's last item is
// the last one that reaches the pipeline.
TEST(PipelineIntakeTest, IdleAndInterruptEntriesAreKnownByTheirIds) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  ASSERT_TRUE(engine.Start());
  brenmoor::TelemetrySnapshot snapshot;
  const auto add = [&snapshot](const std::string& name, std::uint32_t pid, double cpu) {
    auto* process = snapshot.add_top_processes();
    process->set_name(name);
    process->set_pid(pid);
    process->set_cpu_percent(cpu);
  };
  add("System Idle Process", 0, 88.0);
  add("idle", 4242, 7.0);
  add("System interrupts", 4294967295u, 0.5);
  brenmoor::service::HandSnapshotToEngine(engine, snapshot, 1);
  // The sample is counted before the batch's last item is: wait for both.
  ASSERT_TRUE(brenmoor::testing::Eventually(
      [&] { return engine.GetStatistics().totalSamplesProcessed == 1 && engine.ProcessedItems() >= 3; }));
  // cpu_percent, memory_mb and pid of "idle".
  EXPECT_EQ(engine.ProcessedItems(), 3);
  EXPECT_EQ(engine.GetCauseProcess(), "idle");
  engine.Stop();
}

TEST_F(PipelineTest, EachCadenceRunsOncePerCounterValue) {
  ASSERT_TRUE(Peer::Lstm(engine).Initialize(EngineLSTMConfig()));
  struct Case {
    const char* what;
    std::int64_t start;  // the batch after this one reaches the multiple
    std::function<std::uint64_t()> runs;
  } cases[] = {
      {"pattern step", 59, [&] { return Peer::PatternHistory(engine); }},
      {"network training", 99, [&] { return Peer::TrainCycles(engine); }},
      // Scoring adds one window step per batch; training samples add theirs.
      {"LSTM training sample", 149, [&] { return Peer::Lstm(engine).trainer()->WindowSize(); }},
  };
  for (const Case& c : cases) {
    Peer::SetTotal(engine, c.start);
    const std::uint64_t before = c.runs();
    // Two 40-item batches: the counter sits on the multiple for the last
    // item of the first and the 39 first items of the second.
    Feed(engine, ProcessItems(40));
    Feed(engine, ProcessItems(40));
    const std::uint64_t scored = std::string(c.what) == "LSTM training sample" ? 2 : 0;
    // The one network run trains on each of the 40 items of the batch that
    // brought the counter to 100.
    const std::uint64_t items = std::string(c.what) == "network training" ? 40 : 1;
    EXPECT_EQ(c.runs() - before, items + scored) << c.what;
  }
}

// The worker asks for the phase after every item, so a 40-item batch spends
// 40 calls on one counter value: the dashboard is written once for it.
TEST_F(PipelineTest, DashboardIsWrittenOncePerHundredSamples) {
  namespace Logging = ::Brenmoor::Logging;
  brenmoor::testing::LogCapture logs({Logging::LogComponent::CheEngine}, Logging::LogLevel::Debug);
  for (const std::int64_t total : {100, 101, 199, 200}) {
    Peer::SetTotal(engine, total);
    for (int item = 0; item < 40; ++item) Peer::UpdatePhase(engine);
  }
  logs.Stop();
  const std::string log = logs.Read("che_engine.log");
  std::size_t dashboards = 0;
  for (std::size_t at = log.find("CHE AI SYSTEM METRICS DASHBOARD"); at != std::string::npos;
       at = log.find("CHE AI SYSTEM METRICS DASHBOARD", at + 1)) {
    ++dashboards;
  }
  EXPECT_EQ(dashboards, 2u);
}

// ---- Seasonal temperatures ---------------------------------------------------------

// The band of the load a temperature answers, judged from loads polled at
// every pace the settings offer a choice of (a poll of 250 ms to 5 s here),
// for the shapes a load takes: steady, a build and the cooling after it, a
// load that changes band every 150 s, a break in the figures.
TEST(CoolerLagTest, SettledBandAtEveryPaceAndShape) {
  using Segments = std::vector<std::pair<std::optional<double>, int>>;  // a load (none: no figures) and its seconds
  const Segments build = {{5.0, 600}, {98.0, 240}};
  const auto then = [](Segments segments, std::optional<double> load, int seconds) {
    segments.emplace_back(load, seconds);
    return segments;
  };
  struct Case {
    const char* name;
    Segments segments;
    std::optional<std::int32_t> band;  // none: not settled
  } cases[] = {
      {"ten minutes at 45 %", {{45.0, 600}}, 2},
      {"five minutes at 45 %: still warming up", {{45.0, 300}}, std::nullopt},
      {"six minutes at 45 %", {{45.0, 360}}, 2},
      {"ten minutes at a full load", {{100.0, 600}}, 5},
      // The averages over 45, 90 and 180 s stand near 97, 91 and 73 %.
      {"at the end of a 4-minute build", build, std::nullopt},
      // Near 29, 49 and 54 %: the CPU is still cooling.
      {"a minute after it", then(build, 5.0, 60), std::nullopt},
      // Near 5, 11 and 23 %.
      {"four minutes after it", then(build, 5.0, 240), std::nullopt},
      // Near 5, 6 and 12 %: cooled.
      {"400 s after it", then(build, 5.0, 400), 0},
      // 50 and 90 % in turn, 150 s each: 40 s into a rise the averages
      // stand near 74, 68 and 67 %, all in band 3; 100 s into it near 86,
      // 79 and 73 %, and 60 s into a fall near 60, 67 and 68 %.
      {"a load changing band, 40 s into a rise",
       {{5.0, 600}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 40}}, 3},
      {"a load changing band, 100 s into a rise",
       {{5.0, 600}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 100}}, std::nullopt},
      {"a load changing band, 60 s into a fall",
       {{5.0, 600}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 150}, {50.0, 60}}, 3},
      // Four minutes without figures: what ran then is unknown, so the
      // warm-up starts again.
      {"two minutes after a break", {{45.0, 600}, {std::nullopt, 240}, {45.0, 120}}, std::nullopt},
      {"seven minutes after a break", {{45.0, 600}, {std::nullopt, 240}, {45.0, 420}}, 2},
  };
  for (const int pace_ms : {250, 1000, 2000, 5000}) {
    const auto pace = std::chrono::milliseconds(pace_ms);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at a poll of " + std::to_string(pace_ms) + " ms");
      // The first load starts the averages; every later one stands for the
      // time since the poll before it.
      CoolerLag lag;
      brenmoor::platform::SteadyTime at{};
      bool first = true;
      for (const auto& [load, seconds] : c.segments) {
        const brenmoor::platform::SteadyTime end = at + std::chrono::seconds(seconds);
        if (!load) {
          at = end;
          continue;
        }
        if (first) {
          lag.Follow(*load, at);
          first = false;
        }
        while (at < end) {
          at += pace;
          lag.Follow(*load, at);
        }
      }
      EXPECT_EQ(lag.SettledBand(), c.band);
    }
  }
}

TEST(CoolerLagTest, BandsOfTwentyPercent) {
  const std::pair<double, std::int32_t> cases[] = {{-5.0, 0}, {0.0, 0},  {19.99, 0}, {20.0, 1},
                                                   {99.99, 4}, {100.0, 5}, {130.0, 5}};
  for (const auto& [load, band] : cases) EXPECT_EQ(CoolerLag::BandOf(load), band) << load;
}

TEST_F(PipelineTest, SeasonalProposalRules) {
  std::vector<ProposedEvent> proposals;
  engine.SetProposalObserver([&](const ProposedEvent& event) { proposals.push_back(event); });
  using History = std::vector<std::pair<double, int>>;
  // Ten minutes at one load: the temperature has followed it.
  const auto held = [](double load) { return History{{load, 600}}; };
  struct Case {
    const char* name;
    History history;
    int band;      // the entry the reading goes to
    double diff;   // wanted temperature - updated mean
    int severity;  // 0: no proposal
    bool learned;  // whether the reading is counted into the entry
  } cases[] = {
      {"just below 8 C", held(45.0), 2, 7.99, 0, true},
      {"just above 8 C", held(45.0), 2, 8.01, 1, true},
      {"above 15 C", held(45.0), 2, 15.01, 2, true},
      {"a full load", held(100.0), 5, 12.0, 1, true},
      {"band 5, but above it", held(130.0), 5, 12.0, 0, true},
      {"band 0, but below it", held(-5.0), 0, 12.0, 0, true},
      // Five minutes are less than the warm-up: the temperature may still
      // answer a load from before the first one seen.
      {"too short a history", History{{45.0, 300}}, 2, 12.0, 0, false},
      // A minute after a 4-minute build the CPU is still cooling: hotter
      // than idle, not hotter at idle, and no reading of idle either. The
      // averages over 45, 90 and 180 s then stand near 29, 49 and 54 %.
      {"a minute after a build", History{{5.0, 600}, {98.0, 240}, {5.0, 60}}, 0, 32.0, 0, false},
      // 400 s after it all three are below 20 % (the slowest at about 12):
      // the CPU has cooled, and a hot reading at idle is hotter at idle.
      {"400 s after a build", History{{5.0, 600}, {98.0, 240}, {5.0, 400}}, 0, 32.0, 2, true},
      // A load changing between 50 and 90 % every 150 s: 40 s into its
      // rise from 50 % the averages stand at about 74, 68 and 67 %, and the
      // temperature answers band 3, which the load itself never is in.
      {"a changing load",
       History{{5.0, 600}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 150}, {50.0, 150}, {90.0, 40}}, 3, 12.0, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proposals.clear();
    for (int band = 0; band <= 5; ++band) Peer::PutSeasonal(engine, CHEEngine::MakeSeasonalKey("CPU", 7, band), 60.0, 29);
    // After the update: 30 readings, mean m + (t - m) / 30; diff = 29 (t - m) / 30.
    const double temperature = 60.0 + c.diff * 30.0 / 29.0;
    Peer::LoadHistory(engine, "CPU", c.history);
    Peer::SeasonalStep(engine, "CPU", temperature, 7);
    for (int band = 0; band <= 5; ++band) {
      const bool counted = c.learned && band == c.band;
      EXPECT_EQ(Peer::Seasonal(engine, CHEEngine::MakeSeasonalKey("CPU", 7, band)).sample_count, counted ? 30 : 29)
          << "band " << band;
    }
    if (c.severity == 0) {
      EXPECT_TRUE(proposals.empty());
      continue;
    }
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].severity, c.severity);
    EXPECT_NEAR(proposals[0].value, c.diff, 1e-9);
    EXPECT_EQ(proposals[0].evidence.rfind("At ~" + std::to_string(c.band * 20) + "-", 0), 0u) << proposals[0].evidence;
  }
  // Twenty-nine readings are not enough, however hot the last.
  proposals.clear();
  Peer::PutSeasonal(engine, CHEEngine::MakeSeasonalKey("GPU", 3, 2), 60.0, 28);
  Peer::LoadHistory(engine, "GPU", held(45.0));
  Peer::SeasonalStep(engine, "GPU", 95.0, 3);
  EXPECT_TRUE(proposals.empty());
}

// Without a database the seasonal entries still learn, one reading every
// 10 s at every pace. Batches at 0, p, 2p, ... for 600 s: a batch's step
// takes the figures of the batch before it; readings fall at p, p + 10,
// p + 20, ... and count once the figures have been followed for 360 s
// (p + 10 k - p >= 360): k from 36 to 59, 24 readings.
// ---- Decisions in time at every poll setting ------------------------------------

// A load on a quiet machine (the CPU at 6 %) as a poll every `pace` reads
// it: the CPU's figures (overall and each of its eight processors) averaged
// over the interval before the poll, the processes running at the poll
// listed with their share of that interval, as the collector measures them
// from each process's processor time, and with the memory they hold: a
// browser that has held pages for hours, at 1.6 GB, outscores every compile
// job in the score that picks the busiest program (16 points for its
// memory, against 3.1 to 4.5 for a job's).
struct LoadShape {
  const char* name;
  double seconds;  // of load
  bool build;      // "make -j8" (the CPU at 100 %) rather than an unknown program at 99 %
  int programs;    // long-running programs at work (beside the build, if any)
  double program_cpu;  // percent each
  bool raised;     // whether the CPU's bottleneck must be raised
  // Percent of the processors carried by short-lived processes that no
  // list shows (not the build's jobs), and from which poll on a load so
  // carried beside a build is taken for the build's: none is told apart at
  // a slow poll, while the default poll lists the build's jobs with their
  // share and raises it. A 5-s poll comes every 4 950 ms as the collector
  // keeps it, and is a slow one.
  double unlisted = 0.0;
  int credited_from_ms = 0;
};

void PrintTo(const LoadShape& shape, std::ostream* out) { *out << shape.name; }

std::vector<Item> PolledItems(const LoadShape& shape, double load_start, double poll, double pace) {
  const double from = std::max(poll - pace, load_start);
  const double to = std::min(poll, load_start + shape.seconds);
  const double share = std::max(0.0, to - from) / pace;
  const double busy = shape.build ? 100.0 : 99.0;
  const double cpu = 6.0 + (busy - 6.0) * share;
  std::vector<Item> items = {{"CPU", "Overall", "utilization_percent", cpu}};
  for (int core = 0; core < 8; ++core) items.push_back({"CPU", "Core" + std::to_string(core), "usage", cpu});
  items.push_back({"Memory", "RAM", "utilization_percent", shape.build && share > 0 ? 46.0 : 34.0});
  items.push_back({"Disk", "sda", "write_speed", shape.build && share > 0 ? 12.0 : 0.1});
  const auto process = [&items](const std::string& name, double pid, double cpu, double memory_mb) {
    items.push_back({"Process", name, "cpu_percent", cpu});
    items.push_back({"Process", name, "memory_mb", memory_mb});
    items.push_back({"Process", name, "pid", pid});
  };
  const bool running = poll >= load_start && poll < load_start + shape.seconds;
  if (running) {
    for (int i = 0; i < shape.programs; ++i) {
      process(i == 0 ? "spinloop" : "worker", 6066.0 + i, shape.program_cpu * share, 180.0);
    }
  }
  if (running && shape.build) {
    // Eight compile jobs share what the programs leave of the processors,
    // each at most one of the eight (11.8 %). A job lives 7 s: new process
    // ids every 7 s, and a job is listed with the part of the interval it
    // has lived (at a 60-s poll 11.8 x 7 / 60 = 1.4 % at most, less than
    // the browser's 2.2 %).
    const double job = std::min(11.8, (94.0 - shape.programs * shape.program_cpu - shape.unlisted) / 8.0);
    const double wave = std::floor((poll - load_start) / 7.0);
    const double lived = poll - std::max(load_start + 7.0 * wave, poll - pace);
    for (int i = 0; i < 8; ++i) process("cc1plus", 7100.0 + 8 * wave + i, job * lived / pace, 310.0 + 20 * i);
    process("make", 7010.0, 0.4 * share, 12.0);
  }
  process("firefox", 3391.0, 2.2, 1600.0);
  process("gnome-shell", 2114.0, 1.6, 310.0);
  return items;
}

// The analyses and the state detection keep the default poll's pace in
// time, so the bottleneck of a load at the limit is decided once its run
// has lasted a minute at every poll setting, wherever the load falls against
// the twentieth batches, and a build is a build at every poll. The loads
// start 30 % into the interval of the batch 40 + `phase` batches after the
// counter's multiple of 20; the learning is that of 16 200 batches at the
// default pace (phase 3, 8 700 in it: confidence 0.2 x 0.87 + 0.6 = 0.774,
// an alarm at the first raise).
//
// Ten minutes at 99 %: the interval read at 0.7 poll into the load is 70 %
// loaded (6 + 93 x 0.7 = 71.1, below the CPU's limit of 0.98 x 85 = 83.3),
// the next one is wholly loaded and covers its interval from that reading
// on (its rise from the quiet 6 % vouches for 93 / 94 of it, within the
// twentieth of a poll allowed), and the run is a minute long once the
// loaded readings cover a minute: at the reading ceil(60 / pace) polls
// after the 70 % one. An analysis comes at that reading when polls are 20 s
// or more apart, else at most 20 s later: the alarm rises at most
// 0.7 x pace + ceil(60 / pace) x pace + (20 s below a 20-s poll) after the
// load began (81 s at 30 s, 121.5 s at 45 s, 102 s at 60 s), and never
// before a minute. A build's loaded readings are explained from the first
// poll that lists its compilers, though the browser outscores each job:
// where the jobs listed carry more than half the load, and, at 5 s and
// slower, where the jobs lived only a part of the interval (at 30 and 60 s a
// sliver each), the programs listed carry under half; none of the others
// carries a processor's share. A wave of jobs born a moment before a 2-s
// poll is listed with a part of its share and leaves that reading to the
// cause test: one in seven here, too few to make a run. 40 s at the limit
// never last a minute: no CPU row.
// A program at work beside a build that carries a processor's share or more
// (a runaway at 92 %, a miner at 40 %, two programs at 46 %) is the cause of
// the load, at every poll, and is raised as the ten minutes are.
class DecisionsInTimeTest : public ::testing::TestWithParam<std::tuple<int, int, LoadShape>> {};

// A backend that is never reached: a proposal asks the exporter for an early
// export, which would otherwise look up the unset backend's name on the
// network and wait for the resolver.
class UnreachableBackend final : public brenmoor::platform::HttpClient {
 public:
  brenmoor::platform::HttpResponse Send(const brenmoor::platform::HttpRequest&) override {
    brenmoor::platform::HttpResponse response;
    response.error = "no backend in this test";
    return response;
  }
};

// The CPU decisions, not resolutions, of a load on a learned engine (16 200
// batches at the default pace, phase 3 with 8 700 in it: confidence 0.774,
// an alarm at the first raise) polled every `pace_ms` on the fake clock. The
// load starts 0.7 poll before the poll `polls_in` polls after the first and
// is followed for `seconds` and 300 s more; `items_at(now, load_start)`
// gives each poll's items, seconds from the first poll, and adds its
// process samples to the engine.
struct CpuDecisions {
  std::vector<std::pair<double, DecisionChange>> changes;  // (seconds into the load, change)
  std::string listed;                                      // every decision, for a failure's message
};

CpuDecisions PollALoad(int pace_ms, int polls_in, double seconds,
                       const std::function<std::vector<Item>(CHEEngine&, double, double)>& items_at) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  auto backend = std::make_shared<CloudConnection>();
  backend->base_url = "https://127.0.0.1:9";
  backend->http = std::make_shared<UnreachableBackend>();
  engine.SetCloudConnection(backend);
  std::vector<std::pair<double, DecisionChange>> raises;
  double now = 0.0;
  double load_start = 0.0;
  engine.SetDecisionObserver([&](const DecisionChange& change) {
    if (change.change != "resolved") raises.emplace_back(now - load_start, change);
  });
  runtime->Advance(std::chrono::seconds(91));  // past the proposals' warm-up
  constexpr std::int64_t kFirst = 16200;
  Peer::SetTotal(engine, kFirst);
  Peer::SetLearning(engine, 3, 8700);
  const double pace = pace_ms / 1000.0;
  // Batch kFirst + n is taken n - 1 polls after the first.
  const auto poll_of = [&](std::int64_t batch) { return static_cast<double>(batch - kFirst - 1) * pace; };
  load_start = poll_of(kFirst + 40 + polls_in) - 0.7 * pace;
  const double end = load_start + seconds + 300.0;
  for (std::int64_t batch = kFirst + 1; poll_of(batch) < end; ++batch) {
    now = poll_of(batch);
    Feed(engine, items_at(engine, now, load_start));
    runtime->Advance(std::chrono::milliseconds(pace_ms));
  }
  CpuDecisions cpu;
  for (const auto& [at, change] : raises) {
    cpu.listed += "\n  " + std::to_string(at) + " s: " + change.change + " tier " + std::to_string(change.tier) +
                  " " + change.proposalKey;
    if (change.proposalKey == "CPU:GLOBAL:cpu_usage") cpu.changes.emplace_back(at, change);
  }
  return cpu;
}

TEST_P(DecisionsInTimeTest, TheBottleneckIsDecidedInTime) {
  const auto& [pace_ms, phase, shape] = GetParam();
  const double pace = pace_ms / 1000.0;
  const auto [cpu, listed] =
      PollALoad(pace_ms, phase, shape.seconds, [&](CHEEngine& engine, double now, double load_start) {
        const std::vector<Item> items = PolledItems(shape, load_start, now, pace);
        // A process's memory follows its processor share in the items.
        for (std::size_t i = 0; i + 1 < items.size(); ++i) {
          if (items[i].metric_name == "cpu_percent") {
            Peer::AddProcessSample(engine, items[i].component_id, items[i].value, items[i + 1].value);
          }
        }
        return items;
      });
  if (!shape.raised || (shape.credited_from_ms > 0 && pace_ms >= shape.credited_from_ms)) {
    EXPECT_TRUE(cpu.empty()) << listed;
    return;
  }
  ASSERT_EQ(cpu.size(), 1u) << listed;
  EXPECT_EQ(cpu[0].second.tier, 2) << listed;
  const double latest = 0.7 * pace + std::ceil(60.0 / pace) * pace + (pace < 20.0 ? 20.0 : 0.0);
  EXPECT_GE(cpu[0].first, 60.0) << listed;
  EXPECT_LE(cpu[0].first, latest + 1e-9) << listed;
}

const LoadShape kLoadShapes[] = {
    {"TenMinutesAtTheLimit", 600, false, 1, 93.0, true},
    {"FortySecondsAtTheLimit", 40, false, 1, 93.0, false},
    {"A70SecondCompile", 70, true, 0, 0.0, false},
    {"A3MinuteCompile", 180, true, 0, 0.0, false},
    {"A15MinuteBuild", 900, true, 0, 0.0, false},
    {"ARunawayBesideABuild", 600, true, 1, 92.0, true},
    {"AMinerAt40BesideABuild", 600, true, 1, 40.0, true},
    {"TwoProgramsAt46BesideABuild", 600, true, 2, 46.0, true},
    {"UnlistedProcessesAt80BesideAStarvedBuild", 600, true, 0, 0.0, true, 80.0, 4500},
};

INSTANTIATE_TEST_SUITE_P(PacesAndPhases, DecisionsInTimeTest,
                         ::testing::Combine(::testing::Values(250, 1000, 2000, 4950, 5000, 10000, 30000, 45000, 60000),
                                            ::testing::Values(0, 5, 10, 15), ::testing::ValuesIn(kLoadShapes)),
                         [](const ::testing::TestParamInfo<DecisionsInTimeTest::ParamType>& info) {
                           return std::string(std::get<2>(info.param).name) + "Every" +
                                  std::to_string(std::get<0>(info.param)) + "msPhase" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A load at the limit beside a build on machines of other sizes, every
// program listed with its steady share of the machine (the scheduler
// shares the processors out per thread). A program busier than every job
// of the build is the cause of the load however small the machine, as it
// is on eight processors: on two, a processor's share is half the machine,
// and a program of two threads beside make -j4 gets a third of it (two of
// six threads), below that half and twice any job's sixth.
struct SizedLoad {
  const char* name;
  int processors;
  int jobs;
  double job_cpu;    // percent of the machine each
  struct Other {
    const char* name;
    double cpu;
    double memory_mb;
  };
  std::vector<Other> others;  // beside the build, besides the desktop's two
  bool raised;
};

void PrintTo(const SizedLoad& load, std::ostream* out) { *out << load.name; }

class SizedMachineTest : public ::testing::TestWithParam<std::tuple<int, SizedLoad>> {};

TEST_P(SizedMachineTest, ALoadBesideABuildIsTheBusierProgramsWhateverTheMachine) {
  const auto& [pace_ms, load] = GetParam();
  const double pace = pace_ms / 1000.0;
  constexpr double kSeconds = 600.0;
  const auto items_at = [&](CHEEngine& engine, double now, double load_start) {
    const double from = std::max(now - pace, load_start);
    const double to = std::min(now, load_start + kSeconds);
    const double share = std::max(0.0, to - from) / pace;
    const double overall = 6.0 + 94.0 * share;
    std::vector<Item> items = {{"CPU", "Overall", "utilization_percent", overall}};
    for (int core = 0; core < load.processors; ++core) {
      items.push_back({"CPU", "Core" + std::to_string(core), "usage", overall});
    }
    items.push_back({"Memory", "RAM", "utilization_percent", share > 0 ? 46.0 : 34.0});
    items.push_back({"Disk", "sda", "write_speed", share > 0 ? 12.0 : 0.1});
    std::vector<std::tuple<std::string, double, double, double>> shown;  // name, pid, cpu, memory
    if (now >= load_start && now < load_start + kSeconds) {
      for (int i = 0; i < load.jobs; ++i) shown.emplace_back("cc1plus", 7100.0 + i, load.job_cpu * share, 310.0);
      shown.emplace_back("make", 7010.0, 0.4 * share, 12.0);
      for (std::size_t i = 0; i < load.others.size(); ++i) {
        shown.emplace_back(load.others[i].name, 6066.0 + static_cast<double>(i), load.others[i].cpu * share,
                           load.others[i].memory_mb);
      }
    }
    shown.emplace_back("firefox", 3391.0, 2.2, 1600.0);
    shown.emplace_back("gnome-shell", 2114.0, 1.6, 310.0);
    // The ten busiest, as the feed lists them.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const auto& a, const auto& b) { return std::get<2>(a) > std::get<2>(b); });
    if (shown.size() > 10) shown.resize(10);
    for (const auto& [name, pid, share_of, memory] : shown) {
      items.push_back({"Process", name, "cpu_percent", share_of});
      items.push_back({"Process", name, "memory_mb", memory});
      items.push_back({"Process", name, "pid", pid});
      Peer::AddProcessSample(engine, name, share_of, memory);
    }
    return items;
  };
  const auto [cpu, listed] = PollALoad(pace_ms, 0, kSeconds, items_at);
  if (!load.raised) {
    EXPECT_TRUE(cpu.empty()) << listed;
    return;
  }
  ASSERT_EQ(cpu.size(), 1u) << listed;
  const double latest = 0.7 * pace + std::ceil(60.0 / pace) * pace + (pace < 20.0 ? 20.0 : 0.0);
  EXPECT_GE(cpu[0].first, 60.0) << listed;
  EXPECT_LE(cpu[0].first, latest + 1e-9) << listed;
}

const SizedLoad kSizedLoads[] = {
    // 2 of 6 threads: 31 % beside four jobs of 15.5 % (the desktop takes the rest).
    {"TwoProcessorsARunawayOfTwoThreadsBesideMakeJ4", 2, 4, 15.5, {{"spinner", 31.0, 20.0}}, true},
    // 2 of 5 threads: a compressor of 37 % and 700 MB beside three jobs of 18.5 %.
    {"TwoProcessorsACompressorBesideMakeJ3", 2, 3, 18.5, {{"xz", 37.0, 700.0}}, true},
    // The build alone, beside the browser of 1.6 GB.
    {"TwoProcessorsMakeJ4", 2, 4, 23.0, {}, false},
    {"TwoProcessorsMakeJ8", 2, 8, 11.8, {}, false},
    {"EightProcessorsMakeJ8", 8, 8, 11.8, {}, false},
    // Thirty-two jobs of 2.9 %: ten listed carry 29 %, under half the load.
    {"ThirtyTwoProcessorsMakeJ32", 32, 32, 2.9, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Paces, SizedMachineTest,
                         ::testing::Combine(::testing::Values(250, 1000, 2000, 5000, 10000, 30000, 60000), ::testing::ValuesIn(kSizedLoads)),
                         [](const ::testing::TestParamInfo<SizedMachineTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "Every" +
                                  std::to_string(std::get<0>(info.param)) + "ms";
                         });

TEST(PipelineSeasonalTest, WithoutDatabaseSeasonalLearningGoesOnAtEveryPace) {
  for (const int pace_ms : {250, 1000, 2000, 5000}) {
    SCOPED_TRACE("a poll of " + std::to_string(pace_ms) + " ms");
    auto runtime = std::make_shared<FakeRuntime>();
    CHEEngine engine(OptionsWith(runtime));
    const auto start = runtime->SteadyNow();
    while (runtime->SteadyNow() - start < std::chrono::seconds(600)) {
      Feed(engine, {{"CPU", "CPU0", "utilization_percent", 45.0}, {"CPU", "CPU0", "temperature", 50.0}});
      runtime->Advance(std::chrono::milliseconds(pace_ms));
    }
    const int hour = LocalClockAt(runtime->SystemNow()).hour;
    const auto entry = Peer::Seasonal(engine, CHEEngine::MakeSeasonalKey("CPU", hour, 2));
    EXPECT_EQ(entry.sample_count, 24);
    EXPECT_DOUBLE_EQ(entry.mean_temperature, 50.0);
  }
}

class PipelineDatabaseTest : public PersistenceTest {};

TEST_F(PipelineDatabaseTest, TwentyNineCoolReadingsThenAHotOneGiveOneProposal) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  Peer::SetDatabase(engine, facade_.get());
  std::vector<ProposedEvent> proposals;
  engine.SetProposalObserver([&](const ProposedEvent& event) { proposals.push_back(event); });
  const int hour = LocalClockAt(runtime->SystemNow()).hour;
  const std::string where = "component_type='CPU' AND hour_of_day=" + std::to_string(hour) + " AND load_band=2";

  const auto batches = brenmoor::tools::che_replay::SeasonalScenario();
  std::int64_t proposed_at = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    runtime->Advance(std::chrono::seconds(1));  // one batch a second
    Feed(engine, batches[i].items);
    if (proposals.size() == 1 && proposed_at == 0) proposed_at = ToDecisionTicks(runtime->SystemNow());
    const std::size_t number = i + 1;
    // Reading n is counted at batch 352 + 10 n (after 360 s of loads, one
    // every 10 s); the 25th writes the row.
    if (number == 592) {
      EXPECT_EQ(One("SELECT COUNT(*) FROM che_seasonal_temp_baselines WHERE " + where), "0");
    }
    if (number == 602) {
      EXPECT_EQ(One("SELECT sample_count FROM che_seasonal_temp_baselines WHERE " + where), "25");
      EXPECT_EQ(One("SELECT mean_temp FROM che_seasonal_temp_baselines WHERE " + where), "60.0");
    }
    if (number == 651) {
      EXPECT_TRUE(proposals.empty());
    }
  }
  ASSERT_EQ(proposals.size(), 1u);
  const ProposedEvent& event = proposals[0];
  EXPECT_EQ(event.kind, "degradation");
  EXPECT_EQ(event.componentType, "CPU");
  EXPECT_EQ(event.componentId, "CPU0");
  EXPECT_EQ(event.metricName, "same_load_hotter");
  EXPECT_EQ(event.metricUnits, "C");
  EXPECT_NEAR(event.value, 11.6, 1e-9);
  EXPECT_DOUBLE_EQ(event.reference, 2.0);
  EXPECT_DOUBLE_EQ(event.confidence, 0.7);
  EXPECT_EQ(event.severity, 1);
  EXPECT_EQ(event.summary, "CPU runs hotter at same load");
  EXPECT_EQ(event.evidence, "At ~40-60% load, temp 72.0C vs baseline ~60.4C.");
  EXPECT_EQ(event.reasons, (std::vector<std::string>{"same_load_hotter", "thermal_rise"}));
  EXPECT_EQ(event.source, "CHE_SeasonalBaseline");
  EXPECT_EQ(event.ttlSeconds, 3600);
  EXPECT_EQ(event.createdAt, proposed_at);
}

// ---- Through the worker ----------------------------------------------------------------

TEST(PipelineReplayTest, SeasonalRunThroughTheWorker) {
  brenmoor::testing::TempDataFolder data;
  std::filesystem::create_directories(data.data_folder());
  brenmoor::tools::che_replay::ReplayOptions options;
  options.data_folder = data.data_folder();
  const auto report = brenmoor::tools::che_replay::Replay(brenmoor::tools::che_replay::SeasonalScenario(), options);
  ASSERT_TRUE(report.error.empty()) << report.error;
  EXPECT_EQ(report.counted_samples, 660);
  std::vector<brenmoor::tools::che_replay::ProposalSeen> hot;
  for (const auto& seen : report.proposals) {
    if (seen.event.metricName == "same_load_hotter") hot.push_back(seen);
  }
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0].batch, 652);
  bool cpu_row = false;
  for (const auto& write : report.seasonal_writes) {
    if (write.row.component_type != "CPU") continue;
    EXPECT_FALSE(cpu_row) << "one CPU row write in 660 batches";
    cpu_row = true;
    EXPECT_EQ(write.batch, 602);
    EXPECT_EQ(write.row.sample_count, 25);
    EXPECT_EQ(write.row.load_band, 2);
    EXPECT_DOUBLE_EQ(write.row.mean_temp, 60.0);
  }
  EXPECT_TRUE(cpu_row);
}

// A recording polled every `pace` reads the CPU as the collector's counters
// do, over the interval since the previous poll. Second s of the recording
// has the CPU at s %, core 0 at 2s %, the temperature at 40 + s / 10, a
// program "spin" at 90 % listed in seconds 40..79 only, after "firefox" at
// 2 %, and the drive's SMART rows in second 50. A poll in second S after
// one in second S' averages seconds S' + 1 .. S: the CPU at
// (S' + 1 + S) / 2, "spin" at 90 x (its listed seconds among them) / (S -
// S'); a poll in the same second as the one before (a poll under a second)
// reads that second. The temperature is the poll's second's.
TEST(PipelineReplayTest, PacedPollsAverageTheCpuOverTheirInterval) {
  using brenmoor::tools::che_replay::Batch;
  std::vector<Batch> recording(121);
  for (int s = 0; s < 121; ++s) {
    auto& items = recording[static_cast<std::size_t>(s)].items;
    items = {{"CPU", "Overall", "utilization_percent", 1.0 * s},
             {"CPU", "Overall", "temperature", 40.0 + s / 10.0},
             {"CPU", "Core0", "usage", 2.0 * s},
             {"Process", "firefox#3391", "cpu_percent", 2.0},
             {"Process", "firefox#3391", "memory_mb", 940.0}};
    if (s >= 40 && s < 80) {
      items.push_back({"Process", "spin#6066", "cpu_percent", 90.0});
      items.push_back({"Process", "spin#6066", "memory_mb", 180.0});
    }
    if (s == 50) items.push_back({"SMART", "sda", "reallocated_sectors", 3.0});
  }
  struct Case {
    int pace_ms;
    int batch;  // from 0
    double cpu;
    double spin;  // below 0: not listed
    int second;   // the poll's
    int smart;    // SMART rows in the batch
  };
  const Case cases[] = {
      {60000, 0, 0.0, -1, 0, 0},     {60000, 1, 30.5, 31.5, 60, 1},  {60000, 2, 90.5, -1, 120, 0},
      {30000, 1, 15.5, -1, 30, 0},   {30000, 2, 45.5, 63.0, 60, 1},  {30000, 3, 75.5, -1, 90, 0},
      {5000, 8, 38.0, 18.0, 40, 0},  {5000, 9, 43.0, 90.0, 45, 0},   {5000, 10, 48.0, 90.0, 50, 1},
      {1000, 45, 45.0, 90.0, 45, 0}, {1000, 50, 50.0, 90.0, 50, 1},
      {250, 200, 50.0, 90.0, 50, 1}, {250, 201, 50.0, 90.0, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pace_ms) + " ms, batch " + std::to_string(c.batch));
    const auto paced = brenmoor::tools::che_replay::Paced(recording, std::chrono::milliseconds(c.pace_ms));
    // A poll in each of the recording's 121 seconds that a poll falls in.
    ASSERT_EQ(paced.size(), static_cast<std::size_t>((121000 + c.pace_ms - 1) / c.pace_ms));
    std::map<std::string, double> figures;
    std::vector<std::string> listed;
    int smart = 0;
    for (const auto& item : paced[static_cast<std::size_t>(c.batch)].items) {
      if (item.component_type == "SMART") ++smart;
      if (item.metric_name == "cpu_percent") listed.push_back(item.component_id);
      figures[item.component_id + "/" + item.metric_name] = item.value;
    }
    EXPECT_DOUBLE_EQ(figures["Overall/utilization_percent"], c.cpu);
    EXPECT_DOUBLE_EQ(figures["Core0/usage"], 2 * c.cpu);
    EXPECT_DOUBLE_EQ(figures["Overall/temperature"], 40.0 + c.second / 10.0);
    EXPECT_DOUBLE_EQ(figures["firefox#3391/cpu_percent"], 2.0);
    EXPECT_EQ(smart, c.smart);
    if (c.spin < 0) {
      EXPECT_EQ(listed, std::vector<std::string>{"firefox#3391"});
      continue;
    }
    EXPECT_DOUBLE_EQ(figures["spin#6066/cpu_percent"], c.spin);
    EXPECT_DOUBLE_EQ(figures["spin#6066/memory_mb"], 180.0);
    // Busiest first, by the averaged figure; at a poll of a second the
    // recording is left as it is, its list as recorded.
    if (c.pace_ms == 1000) {
      EXPECT_EQ(listed, (std::vector<std::string>{"firefox#3391", "spin#6066"}));
    } else {
      EXPECT_EQ(listed, (std::vector<std::string>{"spin#6066", "firefox#3391"}));
    }
  }
}

TEST(PipelineReplayTest, RecordingsAreReadOrRefusedWithTheLine) {
  std::istringstream good(
      "batch,component_type,component_id,metric_name,value\n"
      "# a comment\n"
      "1,CPU,CPU0,utilization_percent,12.5\n"
      "1,CPU,CPU0,temperature,48\n"
      "\n"
      "2,CPU,CPU0,utilization_percent,13\n");
  const auto recording = brenmoor::tools::che_replay::ReadRecording(good);
  ASSERT_TRUE(recording.error.empty()) << recording.error;
  ASSERT_EQ(recording.batches.size(), 2u);
  EXPECT_EQ(recording.batches[0].items.size(), 2u);
  EXPECT_DOUBLE_EQ(recording.batches[0].items[1].value, 48.0);
  EXPECT_EQ(recording.batches[1].items[0].metric_name, "utilization_percent");

  for (const char* bad : {"1,CPU,CPU0,temperature\n", "1,CPU,CPU0,temperature,hot\n", "1,CPU,CPU0,temperature,4x\n"}) {
    std::istringstream in(bad);
    const auto refused = brenmoor::tools::che_replay::ReadRecording(in);
    EXPECT_NE(refused.error.find("line 1"), std::string::npos) << bad;
  }
}

// A recording's batch becomes the snapshot the collector would have sent:
// processes by "name#pid" with the pid split off, memory in the wire's unit,
// in the order of their rows.
TEST(PipelineReplayTest, RecordingRowsBecomeTheCollectorsSnapshot) {
  brenmoor::tools::che_replay::Batch batch;
  batch.items = {{"CPU", "Overall", "utilization_percent", 12.5},
                 {"CPU", "Core0", "usage", 20.0},
                 {"Memory", "RAM", "available_mb", 10240.0},
                 {"Disk", "sda", "write_speed", 480.0},
                 {"Network", "enp3s0", "download_mbps", 48.0},
                 {"Process", "System Idle Process#0", "cpu_percent", 86.0},
                 {"Process", "firefox#3391", "cpu_percent", 4.5},
                 {"Process", "firefox#3391", "memory_mb", 940.0},
                 {"Process", "firefox#3391", "net_io", 1.5},
                 {"Process", "Web Content", "pid", 4120.0}};
  brenmoor::TelemetrySnapshot snapshot;
  std::string error;
  ASSERT_TRUE(brenmoor::tools::che_replay::SnapshotOf(batch, snapshot, error)) << error;
  EXPECT_DOUBLE_EQ(snapshot.cpu().utilization_percent(), 12.5);
  ASSERT_EQ(snapshot.cpu().core_usages_size(), 1);
  EXPECT_EQ(snapshot.ram().available_mb(), 10240u);
  ASSERT_EQ(snapshot.storage_devices_size(), 1);
  EXPECT_EQ(snapshot.storage_devices(0).device_id(), "sda");
  EXPECT_DOUBLE_EQ(snapshot.storage_devices(0).write_speed_mbps(), 480.0);
  EXPECT_EQ(snapshot.network_adapters(0).adapter_name(), "enp3s0");
  ASSERT_EQ(snapshot.top_processes_size(), 3);
  EXPECT_EQ(snapshot.top_processes(0).name(), "System Idle Process");
  EXPECT_EQ(snapshot.top_processes(0).pid(), 0u);
  EXPECT_EQ(snapshot.top_processes(1).name(), "firefox");
  EXPECT_EQ(snapshot.top_processes(1).pid(), 3391u);
  EXPECT_EQ(snapshot.top_processes(1).memory_mb(), 940u * 1024u);
  EXPECT_DOUBLE_EQ(snapshot.top_processes(1).network_io_mbps(), 1.5);
  EXPECT_EQ(snapshot.top_processes(2).name(), "Web Content");
  EXPECT_EQ(snapshot.top_processes(2).pid(), 4120u);

  batch.items = {{"Process", "firefox#1", "handles", 12.0}};
  EXPECT_FALSE(brenmoor::tools::che_replay::SnapshotOf(batch, snapshot, error));
  EXPECT_EQ(error, "unknown item Process,firefox#1,handles");
}

TEST(PipelineReplayTest, AlertRowsArePrintedOneLineEach) {
  brenmoor::tools::che_replay::AlertSeen raised;
  raised.batch = 10860;
  raised.row.component_type = "Memory";
  raised.row.component_id = "GLOBAL";
  raised.row.severity = Database::AlertSeverity::Warning;
  raised.row.tier = "early_warning";
  raised.row.title = "Memory bottleneck \u2014 94.0% severity";
  EXPECT_EQ(brenmoor::tools::che_replay::Describe(raised),
            "batch 10860: alert warning early_warning Memory/GLOBAL: Memory bottleneck \u2014 94.0% severity");
  brenmoor::tools::che_replay::AlertSeen resolved = raised;
  resolved.batch = 12000;
  resolved.resolved = true;
  EXPECT_EQ(brenmoor::tools::che_replay::Describe(resolved),
            "batch 12000: alert resolved Memory/GLOBAL: Memory bottleneck \u2014 94.0% severity");
}

TEST(PipelineReplayTest, MetricsSnapshotsAreSafeWhileTheWorkerRuns) {
  auto runtime = std::make_shared<FakeRuntime>();
  CHEEngine engine(OptionsWith(runtime));
  ASSERT_TRUE(engine.Start());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    double seen = 0.0;
    while (!done.load()) seen += engine.GetCurrentMetrics().cpu_usage;
    (void)seen;
  });
  const auto batches = brenmoor::tools::che_replay::SyntheticBatches(40);
  std::int64_t items = 0;
  for (const auto& batch : batches) {
    engine.ProcessTelemetryBatch(batch);
    items += static_cast<std::int64_t>(batch.items.size());
  }
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return engine.ProcessedItems() == items; }));
  done = true;
  reader.join();
  EXPECT_EQ(engine.GetStatistics().totalSamplesProcessed, 40);
  engine.Stop();
}

}  // namespace
}  // namespace Brenmoor::CHE
