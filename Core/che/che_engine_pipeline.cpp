// The per-sample pipeline: every metric item the worker takes from the queue
// runs through validation, the running and contextual statistics, the
// seasonal temperatures, the pattern step, the model scores, the detection
// layers and continuous learning, always in this order.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "Core/che/ai_save_manager.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_time_context.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/che_support_rows.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::size_t kKeyLimit = 256;
constexpr std::size_t kRecentValuesKept = 100;
constexpr std::size_t kSequenceLength = 20;
constexpr std::int32_t kAgedCount = 1000;
constexpr std::int32_t kAgeingCycle = 10000;
// Items kept for one training run: a batch is a few dozen; the bound only
// matters when last items keep being refused and the counter stands still.
constexpr std::size_t kTrainingItemsKept = 4096;
// How often the seasonal step counts a temperature reading, whatever the
// poll interval: thirty readings, the fewest a band's usual temperature is
// compared from, then stand for the same five minutes at every pace, and a
// slow poll learns as fast as the default one.
constexpr std::chrono::seconds kSeasonalReadingEvery{10};

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

template <class T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string Fixed1(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << value;
  return out.str();
}

// The per-stage trace, written only while the counter is near 1000 so that
// one stretch of a long run can be followed item by item.
class StageTrace {
 public:
  explicit StageTrace(std::int64_t total) : total_(total), on_(total >= 995 && total <= 1005) {}
  void operator()(const std::string& text) const {
    if (on_) LogDebug("[CHE DEBUG] Sample " + std::to_string(total_) + text);
  }
  template <class T>
  void operator()(const std::string& text, const T& value) const {
    if (on_) LogDebug("[CHE DEBUG] Sample " + std::to_string(total_) + text + Text(value));
  }

 private:
  const std::int64_t total_;
  const bool on_;
};

}  // namespace

void CHEEngine::ProcessDataBatch(const TelemetryData& item) {
  // Counted however the call ends, a stage's exception included.
  struct Done {
    std::atomic<std::int64_t>& count;
    ~Done() { count.fetch_add(1); }
  } done{processed_items_};
  // Before the check: a batch whose last item is refused still ends there.
  NotePolledList(item);
  if (!ValidateTelemetryData(item)) {
    ++rejected_samples_;
    if (rejected_samples_ <= 5 || rejected_samples_ % 100 == 0) {
      std::cerr << "[CHE] Invalid metric rejected: " << item.component_type << "/" << item.metric_name
                << " value=" << item.value << std::endl;
    }
    return;
  }

  if (item.is_last_in_batch) {
    const std::int64_t counted = ++total_samples_;
    ++phase_samples_;
    if (counted % 100 == 0 && save_manager_ && save_manager_->IsInitialized()) {
      save_manager_->RequestSave(SaveType::AI_MODELS, false);
    }
    if (counted % 1000 == 0) SaveLearningProgressToDatabase();
    ProcessPerSampleChecks();
    UpdateSeasonalBaselines();
  }

  const std::int64_t total = total_samples_.load();
  const StageTrace trace(total);
  if (total >= 990 && total <= 1010) {
    LogDebug("[CHE DEBUG] Processing sample " + std::to_string(total) + " (phase " +
             std::to_string(learning_phase_.load()) + ", phase_samples " + std::to_string(phase_samples_.load()) +
             ")");
  }

  SampleContext sample;
  sample.item = &item;
  sample.component_key =
      SanitizeIdentifier(item.component_type, kKeyLimit) + "_" + SanitizeIdentifier(item.component_id, kKeyLimit);
  sample.metric_key = SanitizeIdentifier(item.metric_name, kKeyLimit);
  sample.full_key = sample.component_key + "_" + sample.metric_key;
  UpdateRunningStatistics(sample.component_key, item.metric_name, item.value);

  const brenmoor::platform::SteadyTime now = runtime_->SteadyNow();
  const std::optional<brenmoor::platform::SteadyTime> counted_at =
      item.is_last_in_batch ? std::optional(now) : std::nullopt;
  // Where a pattern step is due, the machine's state is judged on the
  // batch's figures before its reading and analyses: judged by the state of
  // the poll before, the first reading of a build at a slow poll, which
  // covers a minute of it, would meet a state of when it had barely begun.
  std::optional<PatternStepFigures> pattern_step;
  if (pattern_memory_) {
    AssembleStateMetrics(item);
    if (total > 0 && pattern_cadence_.Due(total, counted_at)) {
      pattern_cadence_.Ran(total, now);
      pattern_step = DetectPatternState(total);
    }
  }

  if (item.is_last_in_batch) NoteBottleneckReading();
  if (total > 50 && analyses_cadence_.Due(total, counted_at)) {
    analyses_cadence_.Ran(total, now);
    RunPeriodicAnalyses();
  }

  AgeRunningStatistics(sample.full_key);

  if (pattern_memory_) {
    if (pattern_step) RunPatternStep(total, *pattern_step);
    if (item.is_last_in_batch) NoteSeasonalFigures();
  }

  trace(": Starting CONTEXT ANALYSIS");
  if (state_detector_) {
    trace(": About to call second DetectState");
    sample.context_state = DetectContextState(item);
    trace(": Second DetectState completed");
  } else {
    sample.context_state = SystemState::IDLE;
  }
  sample.context_name = GetSystemStateName(sample.context_state);
  trace(": Context analysis completed");

  ComputeModelScores(sample, total);

  trace(": Starting multi-layer anomaly detection");
  trace(": About to GetContextualBaseline");
  sample.baseline = GetContextualBaseline(sample.component_key, item.metric_name, sample.context_name);
  trace(": GetContextualBaseline returned baseline mean: ", sample.baseline.mean);
  trace(": About to CalculateDeviation");
  sample.deviation = CalculateDeviation(sample.baseline, item.value);
  trace(": CalculateDeviation returned: ", sample.deviation);

  // The LSTM judges the whole picture once per batch, on its last item; the
  // item of the batch that strays furthest from its baseline is the one its
  // report should name.
  if (!item.is_last_in_batch) {
    if (!lstm_subject_ || std::fabs(sample.deviation) > std::fabs(lstm_subject_->deviation)) {
      lstm_subject_item_ = item;
      lstm_subject_ = sample;
      lstm_subject_->item = &lstm_subject_item_;
      lstm_subject_->signals.clear();
    }
  }

  if (statistical_detector_) {
    sample.signals.clear();
    RunLstmAnomalyReport(sample);
    RunEarlyWarningDetectors(sample);
    ConfirmCorrelatedAnomaly(sample);
  }

  if (item.is_last_in_batch) lstm_subject_.reset();
  RunContinuousLearning(sample, total);

  if (!sample.anomaly_found && total % 10 == 0) {
    UpdateContextualBaseline(sample.full_key, item.value, sample.context_name);
  }

  if (total > 0 && progress_cadence_.Due(total)) {
    progress_cadence_.Ran(total);
    LogPipelineProgress(total);
  }
}

// ---- Running statistics and contextual baselines ---------------------------

void CHEEngine::UpdateRunningStatistics(const std::string& component_key, const std::string& metric_name,
                                        double value) {
  std::lock_guard hold(baselines_mutex_);
  UpdateBaseline(baselines_[component_key + "_" + metric_name], value, kRecentValuesKept);
}

void CHEEngine::AgeRunningStatistics(const std::string& full_key) {
  std::lock_guard hold(baselines_mutex_);
  ComponentBaseline& baseline = baselines_[full_key];
  if (baseline.count <= kAgedCount) return;
  if (baseline.count % kAgeingCycle == 0) {
    // The sum of squares shrinks with the count: left as it was, a count of
    // 1000 over the squares of 10000 values would make the spread three
    // times wider every cycle and hide every anomaly behind it.
    baseline.m2 *= static_cast<double>(kAgedCount - 1) / static_cast<double>(baseline.count - 1);
    baseline.mean *= 0.95;
    baseline.count = kAgedCount;
    baseline.variance = baseline.m2 / (baseline.count - 1);
    baseline.std_dev = std::sqrt(baseline.variance);
  }
  // The cap holds the variance and the sum of squares too, so the next
  // update does not bring the old spread back; a negative mean caps by its
  // size rather than making the spread negative.
  const double cap = 2.0 * std::fabs(baseline.mean);
  if (baseline.std_dev > cap) {
    baseline.std_dev = cap;
    baseline.variance = cap * cap;
    baseline.m2 = baseline.variance * (baseline.count - 1);
  }
}

void CHEEngine::UpdateContextualBaseline(const std::string& full_key, double value, const std::string& context_name) {
  std::optional<ComponentBaseline> to_save;
  {
    std::lock_guard hold(baselines_mutex_);
    ComponentBaseline& baseline = learned_baselines_[full_key + "_" + context_name];
    const double delta = value - baseline.mean;
    baseline.count += 1;
    baseline.mean += delta / baseline.count;
    baseline.m2 += (value - baseline.mean) * delta;
    if (baseline.count > 1) {
      baseline.variance = baseline.m2 / (baseline.count - 1);
      baseline.std_dev = std::sqrt(baseline.variance);
    }
    if (baseline.count % 100 == 0) to_save = baseline;
  }
  // Only queues a database job; done outside the lock all the same.
  if (to_save) SaveBaselineToDatabase(full_key, *to_save, context_name);
}

double CHEEngine::CalculateDeviation(const ComponentBaseline& baseline, double value) {
  if (baseline.count < 10) return 0.0;
  if (baseline.std_dev >= 0.001) return std::fabs(value - baseline.mean) / baseline.std_dev;
  if (std::fabs(baseline.mean) > 0.001) return std::fabs(value - baseline.mean) / baseline.mean;
  return 0.0;
}

// ---- Seasonal temperatures ---------------------------------------------------

void CHEEngine::NoteSeasonalFigures() {
  std::lock_guard hold(metrics_mutex_);
  seasonal_figures_.cpu_load = current_metrics_.cpu_usage;
  seasonal_figures_.cpu_temperature = current_metrics_.cpu_temperature;
  seasonal_figures_.gpu_load = current_metrics_.gpu_usage;
  seasonal_figures_.gpu_temperature = current_metrics_.gpu_temperature;
  seasonal_figures_.time = runtime_->SteadyNow();
  seasonal_figures_.fresh = true;
}

void CHEEngine::UpdateSeasonalBaselines() {
  if (!seasonal_figures_.fresh) return;
  seasonal_figures_.fresh = false;
  const SeasonalFigures figures = seasonal_figures_;
  // Every batch's load is followed, so the load a temperature answers is
  // known however the load changes between two readings.
  {
    std::lock_guard hold(seasonal_mutex_);
    seasonal_lags_["CPU"].Follow(figures.cpu_load, figures.time);
    seasonal_lags_["GPU"].Follow(figures.gpu_load, figures.time);
  }
  const auto steady_now = runtime_->SteadyNow();
  if (seasonal_last_reading_ && steady_now - *seasonal_last_reading_ < kSeasonalReadingEvery) return;
  seasonal_last_reading_ = steady_now;
  const brenmoor::platform::SystemTime now = runtime_->SystemNow();
  const std::int64_t ticks = ToDecisionTicks(now);
  const std::int32_t hour = LocalClockAt(now).hour;
  UpdateSeasonalBaseline("CPU", figures.cpu_temperature, hour, ticks);
  UpdateSeasonalBaseline("GPU", figures.gpu_temperature, hour, ticks);
}

void CHEEngine::UpdateSeasonalBaseline(const char* component, double temperature, std::int32_t hour,
                                       std::int64_t now_ticks) {
  // A temperature tells how hot the component runs at a load only once it
  // has had time to follow that load, and then it is filed under the load it
  // answers, not under the load of its own second. Readings taken while it
  // still follows a change are neither learned nor compared: a band's usual
  // temperature learned from a build's first minutes, when the CPU was still
  // cool at full load, would make the next steady full load look hot.
  std::int32_t band = 0;
  double load = 0.0;
  SeasonalBaseline entry;
  {
    std::lock_guard hold(seasonal_mutex_);
    const CoolerLag& lag = seasonal_lags_[component];
    const std::optional<std::int32_t> settled = lag.SettledBand();
    if (!settled) return;
    band = *settled;
    load = lag.ReflectedLoad().value_or(0.0);
    SeasonalBaseline& stored = seasonal_baselines_[MakeSeasonalKey(component, hour, band)];
    stored.mean_temperature = (stored.sample_count * stored.mean_temperature + temperature) / (stored.sample_count + 1);
    stored.sample_count += 1;
    entry = stored;
  }
  if (db_handler_ != nullptr && entry.sample_count % 25 == 0) {
    Database::SeasonalBaselineRow row;
    row.component_type = component;
    row.hour_of_day = hour;
    row.load_band = band;
    row.mean_temp = entry.mean_temperature;
    row.sample_count = entry.sample_count;
    Database::UpsertSeasonalBaseline(*db_handler_, row);
  }

  const double diff = temperature - entry.mean_temperature;
  if (entry.sample_count <= 29 || !(diff > 8.0)) return;
  if (!(band * 20 <= load && load < (band + 1) * 20)) return;
  const std::string name = component;
  ProposedEvent event(*runtime_);
  event.kind = "degradation";
  event.componentType = name;
  event.componentId = name + "0";
  event.metricName = "same_load_hotter";
  event.metricUnits = "C";
  event.value = diff;
  event.reference = 2.0;
  event.confidence = 0.7;
  event.severity = diff > 15.0 ? 2 : 1;
  event.summary = name + " runs hotter at same load";
  event.evidence = "At ~" + std::to_string(band * 20) + "-" + std::to_string(band * 20 + 20) + "% load, temp " +
                   Fixed1(temperature) + "C vs baseline ~" + Fixed1(entry.mean_temperature) + "C.";
  event.reasons = {"same_load_hotter", "thermal_rise"};
  event.source = "CHE_SeasonalBaseline";
  event.createdAt = now_ticks;
  event.ttlSeconds = 3600;
  SubmitProposal(event);
  try {
    RequestOpportunisticExport();
  } catch (...) {
    // An early export is a wish; the hourly one carries the data anyway.
  }
}

// ---- State metrics, pattern step and context ----------------------------------

void CHEEngine::AssembleStateMetrics(const TelemetryData& item) {
  const std::string& type = item.component_type;
  const std::string& metric = item.metric_name;
  const double value = item.value;
  std::lock_guard hold(metrics_mutex_);
  StateMetrics& m = current_metrics_;
  if (type == "CPU" && metric == "utilization_percent") {
    m.cpu_usage = value;
  } else if (type == "GPU" && metric == "load_percent") {
    m.gpu_usage = value;
  } else if (type == "Memory" && metric == "utilization_percent") {
    m.memory_usage = value;
    m.ram_usage = value;
  } else if (type == "Disk" && (metric == "read_speed" || metric == "write_speed")) {
    // The busiest drive is the one a bottleneck is about.
    m.disk_io = std::max(m.disk_io, value);
    double& rate = metric == "read_speed" ? m.disk_read_speed : m.disk_write_speed;
    rate = std::max(rate, value);
  } else if (type == "Network" && metric == "download_mbps") {
    m.network_download = value;
  } else if (type == "Network" && metric == "upload_mbps") {
    m.network_upload = value;
  } else if (type == "Network" && metric == "throughput_mbps") {
    m.network_throughput = value;
  } else if (type == "CPU" && metric == "temperature") {
    m.cpu_temperature = value;
  } else if (type == "GPU" && metric == "temperature") {
    m.gpu_temperature = value;
  } else if (type == "Motherboard" && metric == "fan_speed") {
    m.fan_speed = value;
  } else if (type == "Motherboard" && metric == "power_watts") {
    m.motherboard_power = value;
  } else if (type == "Process" && metric == "pid") {
    m.process_count += 1;
    // The programs running, for the state profiles' name patterns: one name
    // for each process, so eight compilers count as eight (a profile's
    // process share is the matching names over its patterns, and a build's
    // eight cc1plus counted once would leave it at one ninth). A process
    // listed again in a later batch is not counted twice.
    if (listed_processes_.emplace(item.component_id, item.value).second) m.process_names.push_back(item.component_id);
  }
}

CHEEngine::PatternStepFigures CHEEngine::DetectPatternState(std::int64_t total) {
  const StageTrace trace(total);
  trace(": Starting pattern memory update");
  PatternStepFigures figures;
  {
    std::lock_guard hold(metrics_mutex_);
    current_metrics_.timestamp = ToDecisionTicks(runtime_->SystemNow());
    figures.snapshot = current_metrics_;
  }
  if (state_detector_) {
    trace(": About to DetectState");
    figures.state = DetectStateTraced(figures.snapshot, true);
    trace(": DetectState completed");
  }
  return figures;
}

void CHEEngine::RunPatternStep(std::int64_t total, const PatternStepFigures& figures) {
  const StageTrace trace(total);
  const StateMetrics& snapshot = figures.snapshot;
  const SystemState state = figures.state;
  trace(": About to LearnFromMetrics");
  pattern_memory_->LearnFromMetrics(snapshot, static_cast<std::int32_t>(state));
  trace(": LearnFromMetrics completed, about to UpdatePatterns");
  pattern_memory_->UpdatePatterns(snapshot, ToDecisionTicks(runtime_->SystemNow()));
  trace(": UpdatePatterns completed");
  {
    std::lock_guard hold(readings_mutex_);
    last_cpu_usage_ = snapshot.cpu_usage;
    last_gpu_usage_ = snapshot.gpu_usage;
    last_cpu_temperature_ = snapshot.cpu_temperature;
    last_gpu_temperature_ = snapshot.gpu_temperature;
    has_last_cpu_usage_ = has_last_gpu_usage_ = has_last_cpu_temperature_ = has_last_gpu_temperature_ = true;
  }
  AddExporterSample(snapshot);
  std::lock_guard hold(metrics_mutex_);
  current_metrics_.process_count = 0;
  current_metrics_.process_names.clear();
  listed_processes_.clear();
  current_metrics_.disk_io = 0.0;
  current_metrics_.disk_read_speed = 0.0;
  current_metrics_.disk_write_speed = 0.0;
  current_metrics_.network_download = 0.0;
  current_metrics_.network_upload = 0.0;
  current_metrics_.network_throughput = 0.0;
}

SystemState CHEEngine::DetectContextState(const TelemetryData& item) {
  // The item's own figure over the machine's latest ones: a record with the
  // CPU at 0 for every item that is not the CPU's would tell the detector,
  // dozens of times per batch, that a busy machine is idle.
  StateMetrics alone;
  {
    std::lock_guard hold(metrics_mutex_);
    alone.cpu_usage = current_metrics_.cpu_usage;
    alone.gpu_usage = current_metrics_.gpu_usage;
    alone.memory_usage = current_metrics_.memory_usage;
    alone.ram_usage = current_metrics_.ram_usage;
  }
  const bool utilization = item.metric_name == "utilization_percent";
  if (utilization && item.component_type == "CPU") alone.cpu_usage = item.value;
  if (utilization && item.component_type == "GPU") alone.gpu_usage = item.value;
  if (utilization && item.component_type == "Memory") alone.ram_usage = item.value;
  return DetectStateTraced(alone, false);
}

SystemState CHEEngine::DetectStateTraced(const StateMetrics& metrics, bool pattern_step) {
  double confidence = 0.0;
  if (!state_trace_wanted_.load()) return state_detector_->DetectState(metrics, &confidence);
  StateDetectionTrace trace;
  const SystemState state = state_detector_->DetectState(metrics, &confidence, &trace);
  std::function<void(bool, const StateDetectionTrace&)> observer;
  {
    std::lock_guard hold(proposal_observer_mutex_);
    observer = state_trace_observer_;
  }
  if (observer) observer(pattern_step, trace);
  return state;
}

// ---- Model scores and continuous learning ---------------------------------------

void CHEEngine::ComputeModelScores(SampleContext& sample, std::int64_t total) {
  const StageTrace trace(total);
  const TelemetryData& item = *sample.item;
  trace(": Starting LSTM analysis");
  if (lstm_network_ && item.is_last_in_batch) {
    trace(": About to GetRecentSequence");
    const std::vector<double> sequence = GetRecentValues(sample.full_key, kSequenceLength);
    trace(": GetRecentSequence returned, size: ", sequence.size());
    if (!sequence.empty()) {
      trace(": About to call lstm GetAnomalyScore");
      sample.lstm_score = lstm_network_->GetAnomalyScore(GetCurrentMetrics());
      trace(": LSTM GetAnomalyScore returned: ", sample.lstm_score);
    }
  }
  trace(": LSTM analysis completed");

  if (const auto network = neural_network_.load()) {
    trace(": Extracting features for neural network");
    const std::vector<double> features = ExtractNeuralFeatures(item);
    trace(": Features extracted, size: ", features.size());
    trace(": About to call neural_network_->Predict");
    const std::vector<double> output = network->Predict(features);
    trace(": Predict returned, output size: ", output.size());
    sample.network_score = output.empty() ? 0.0 : output.front();
  }

  if (signature_collector_ && total > 0 && signature_cadence_.Due(total)) {
    signature_cadence_.Ran(total);
    const auto count = static_cast<std::int32_t>(signature_collector_->GetSignatures().size());
    real_signature_count_.exchange(count);
    if (count > 0 && total % 100 == 0) {
      LogDebug("[CHE] Real process signatures: " + std::to_string(count) +
               " (from actual processes like chrome.exe, not fake system_CPU)");
    }
  }
}

void CHEEngine::RunContinuousLearning(SampleContext& sample, std::int64_t total) {
  const StageTrace trace(total);
  trace(": Starting continuous learning section");
  if (!sample.anomaly_found && lstm_network_ && total > 0 && lstm_sample_cadence_.Due(total)) {
    lstm_sample_cadence_.Ran(total);
    lstm_network_->AddTrainingSample(GetCurrentMetrics());
  }

  const auto network = neural_network_.load();
  trace(": Checking neural network training condition");
  trace(": anomaly_found=" + std::string(sample.anomaly_found ? "1" : "0") + ", neural_network_=" +
        (network ? "valid" : "null") + ", samples % 100=" + std::to_string(total % 100));
  // The run of a count trains on every item of the batch that brought the
  // counter to it, not on that batch's last item alone (a process id, the
  // same input every time): the items are kept while the batch is on its
  // way to the count, and trained on once its last item has moved it there.
  const std::int64_t every = network_training_cadence_.every;
  const bool batch_reaches_count = (total + (sample.item->is_last_in_batch ? 0 : 1)) % every == 0;
  if (network && batch_reaches_count && network_training_items_.size() < kTrainingItemsKept) {
    network_training_items_.push_back({ExtractNeuralFeatures(*sample.item), sample.anomaly_found});
  }
  if (!sample.item->is_last_in_batch) {
    trace(": Neural network training section completed");
    return;
  }
  std::vector<NetworkTrainingItem> items;
  items.swap(network_training_items_);
  if (network && total > 0 && network_training_cadence_.Due(total)) {
    // An item found anomalous is left out, except on every third run.
    std::erase_if(items, [total](const NetworkTrainingItem& entry) { return entry.anomalous && total % 300 != 0; });
  } else {
    items.clear();
  }
  if (!items.empty()) {
    network_training_cadence_.Ran(total);
    ++network_training_steps_;
    LogDebug("\n[NN TRAIN] ========== Neural Network Training #" + std::to_string(network_training_steps_) +
             " ==========");
    LogDebug("[NN TRAIN] Sample #" + std::to_string(total) + ", Phase: " + std::to_string(learning_phase_.load()));
    LogDebug("[NN TRAIN] Feature vector size: " + std::to_string(items.front().features.size()) + " (" +
             std::to_string(items.size()) + " items)");
    double low = 0.0;
    double high = 0.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (const NetworkTrainingItem& entry : items) {
      for (double f : entry.features) {
        low = count == 0 ? f : std::min(low, f);
        high = count == 0 ? f : std::max(high, f);
        sum += f;
        ++count;
      }
    }
    if (count > 0) {
      LogDebug("[NN TRAIN] Feature stats - Min: " + Text(low) + ", Max: " + Text(high) +
               ", Mean: " + Text(sum / static_cast<double>(count)));
    }
    // The target of each item is a copy of its features; the errors are the
    // means over the run's items before and after it.
    double before = 0.0;
    for (const NetworkTrainingItem& entry : items) {
      before += ComputeReconstructionError(network->Predict(entry.features), entry.features);
    }
    for (const NetworkTrainingItem& entry : items) network->Train(entry.features, entry.features, 0.01);
    double after = 0.0;
    for (const NetworkTrainingItem& entry : items) {
      after += ComputeReconstructionError(network->Predict(entry.features), entry.features);
    }
    before /= static_cast<double>(items.size());
    after /= static_cast<double>(items.size());
    LogDebug("[NN TRAIN] Reconstruction error - Before: " + Text(before) + ", After: " + Text(after) +
             ", Improvement: " + Text(before - after));
    if (nn_last_training_error_ > 0 && std::fabs(after - nn_last_training_error_) < 1e-6) {
      LogDebug("[NN TRAIN] WARNING: Error not changing - network may not be learning!");
    }
    nn_last_training_error_ = after;
  }
  trace(": Neural network training section completed");
}

// ---- Progress, proposals -----------------------------------------------------------

void CHEEngine::LogPipelineProgress(std::int64_t total) {
  const std::int32_t phase = std::clamp(learning_phase_.load(), 0, 4);
  const std::int64_t in_phase = phase_samples_.load();
  const std::int32_t target = kPhaseSampleTargets[phase];
  std::ostringstream line;
  line << "[CHE PROGRESS] Phase " << phase << " (" << kPhaseNames[phase] << ")" << " - " << in_phase << "/" << target
       << " (" << std::fixed << std::setprecision(1) << static_cast<double>(in_phase) / target * 100.0 << "%)"
       << " - Total: " << total << ", Anomalies: " << anomalies_detected_.load()
       << ", Queue: " << QueuedSamples();
  LogDebug(line.str());
}

void CHEEngine::SetStateTraceObserver(std::function<void(bool, const StateDetectionTrace&)> observer) {
  std::lock_guard hold(proposal_observer_mutex_);
  state_trace_wanted_.store(static_cast<bool>(observer));
  state_trace_observer_ = std::move(observer);
}

void CHEEngine::SetProposalObserver(std::function<void(const ProposedEvent&)> observer) {
  std::lock_guard hold(proposal_observer_mutex_);
  proposal_observer_ = std::move(observer);
}

}  // namespace Brenmoor::CHE
