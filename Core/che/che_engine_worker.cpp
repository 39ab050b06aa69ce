// The engine's intake: the queue between the telemetry collector and the
// worker thread, the worker loop and its per-sample steps, Start and Stop.

#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>

#include "Core/che/che_engine.h"

#include "Core/che/ai_save_manager.h"
#include "Core/che/lstm_network.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::size_t kMaxKeyText = 100;
constexpr std::size_t kRecentValuesKept = 100;
constexpr std::size_t kProcessSamplesKept = 100;

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

std::int64_t TicksSince1970(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

bool InTraceWindow(std::int64_t samples) { return samples >= 995 && samples <= 1005; }

}  // namespace

bool CHEEngine::Start() {
  if (running_.load()) return true;
  {
    std::lock_guard lock(queue_mutex_);
    running_.store(true);
  }
  try {
    worker_thread_ = runtime_->StartThread("che-worker", [this] { WorkerThreadFunc(); });
    {
      std::lock_guard lock(priors_refresh_mutex_);
      priors_stop_ = brenmoor::platform::StopSignal();
      priors_running_ = true;
    }
    try {
      initial_priors_thread_ = runtime_->StartThread("che-priors-first", [this] { InitialPriorsFetch(); });
    } catch (const std::exception&) {
      // The refresh loop fetches the priors later.
    }
    priors_thread_ = runtime_->StartThread("che-priors", [this] { PriorsRefreshLoop(); });
    StartRetentionTimer();
  } catch (const std::exception& e) {
    std::cerr << "[CHE] Failed to start: " << e.what() << std::endl;
    {
      std::lock_guard lock(queue_mutex_);
      running_.store(false);
    }
    queue_cv_.notify_all();
    worker_thread_.Join();
    {
      std::lock_guard lock(priors_refresh_mutex_);
      priors_running_ = false;
      priors_stop_.Request();
    }
    initial_priors_thread_.Join();
    priors_thread_.Join();
    StopRetentionTimer();
    return false;
  }
  LogDebug(std::string("[CHE] Engine started in phase ") + kPhaseNames[learning_phase_.load()]);
  return true;
}

void CHEEngine::Stop() {
  {
    // Under the queue's lock, so the worker cannot miss the change between
    // its test and its wait.
    std::lock_guard lock(queue_mutex_);
    if (!running_.load()) return;
    running_.store(false);
  }
  queue_cv_.notify_all();
  worker_thread_.Join();
  StopCloudExport();
  {
    std::lock_guard lock(priors_refresh_mutex_);
    priors_running_ = false;
    priors_stop_.Request();
  }
  priors_thread_.Join();
  initial_priors_thread_.Join();
  StopRetentionTimer();
  auto_save_delay_stop_.Request();
  auto_save_delay_thread_.Join();
  // A training run would hold the LSTM model and make its save fail.
  if (lstm_network_) lstm_network_->StopTraining();
  LogDebug("[CHE] Saving all subsystems before shutdown...");
  if (save_manager_) {
    save_manager_->RequestSave(SaveType::AI_MODELS, true);
    save_manager_->RequestSaves({SaveType::LEARNING_METRICS, SaveType::PATTERNS, SaveType::BEHAVIORAL_SIGS,
                                 SaveType::BASELINES, SaveType::THRESHOLDS},
                                true);
    save_manager_->EmergencySave();
    save_manager_->Stop();
  }
  // The progress row lets a clean restart go on from the last counted sample.
  if (db_handler_ != nullptr) SaveLearningProgressToDatabase();
  LogDebug("[CHE] All subsystems saved. Engine stopped.");
}

void CHEEngine::ProcessTelemetryBatch(const TelemetryBatch& batch) {
  if (!running_.load() || batch.items.empty()) return;
  const auto now = runtime_->SteadyNow();
  std::int32_t batch_id = 0;
  {
    std::lock_guard lock(intake_mutex_);
    ++batch_log_count_;
    if (!previous_batch_) previous_batch_ = now;
    if (batch_log_count_ <= 20 || batch_log_count_ % 100 == 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous_batch_).count();
      std::map<std::string, int> per_type;
      for (const auto& item : batch.items) ++per_type[item.component_type];
      LogDebug("\n[CHE BATCH] ============ Batch #" + std::to_string(batch_log_count_) + " ============");
      LogDebug("[CHE BATCH] Metrics count: " + std::to_string(batch.items.size()));
      LogDebug("[CHE BATCH] Time since last batch: " + std::to_string(ms) + "ms");
      std::ostringstream rate;
      rate << "[CHE BATCH] Processing rate: " << 1000.0 / static_cast<double>(ms) << " batches/sec";
      LogDebug(rate.str());
      LogDebug("[CHE BATCH] Metric breakdown:");
      for (const auto& [type, count] : per_type) {
        LogDebug("  - " + type + ": " + std::to_string(count) + " metrics");
      }
    }
    previous_batch_ = now;
    batch_id = ++batch_number_;
  }
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const auto& item = batch.items[i];
    TelemetryData sample{item.component_type, item.component_id, item.metric_name, item.value,
                         batch.timestamp,     batch_id,          i + 1 == batch.items.size()};
    std::lock_guard lock(queue_mutex_);
    sample_queue_.push_back(std::move(sample));
  }
  queue_cv_.notify_one();
}

std::size_t CHEEngine::QueuedSamples() const {
  std::lock_guard lock(queue_mutex_);
  return sample_queue_.size();
}

void CHEEngine::WorkerThreadFunc() {
  LogDebug("[CHE WORKER] Thread started, waiting for telemetry data...");
  bool first_data = false;
  std::unique_lock lock(queue_mutex_);
  while (running_.load()) {
    // No time-out: Stop changes running_ under this lock and notifies, and
    // the producer notifies after every batch, so no wake-up is missed.
    queue_cv_.wait(lock, [this] { return !sample_queue_.empty() || !running_.load(); });
    if (!running_.load()) break;
    if (!first_data) {
      LogDebug("[CHE WORKER] First data received! Starting processing...");
      first_data = true;
    }
    // The whole queue is handled before running_ is looked at again, so
    // Stop waits for what was queued before it.
    while (!sample_queue_.empty()) {
      TelemetryData sample = std::move(sample_queue_.front());
      sample_queue_.pop_front();
      lock.unlock();
      HandleSample(std::move(sample));
      lock.lock();
    }
  }
  lock.unlock();
  LogDebug("[CHE WORKER] Thread stopping...");
}

void CHEEngine::HandleSample(TelemetryData sample) {
  if (sample.component_type.empty() || sample.component_id.empty() || sample.metric_name.empty()) {
    std::cerr << "[CHE WORKER] WARNING: Received empty telemetry data, skipping" << std::endl;
    return;
  }
  for (std::string* text : {&sample.component_type, &sample.component_id, &sample.metric_name}) {
    if (text->size() > kMaxKeyText) text->resize(kMaxKeyText);
  }
  const std::int64_t before = total_samples_.load();
  if (before >= 994 && before <= 1004) {
    LogDebug("[CHE WORKER] About to process sample " + std::to_string(before + 1));
  }
  try {
    ProcessDataBatch(sample);
  } catch (const std::exception& e) {
    std::cerr << "[CHE WORKER] ERROR processing data: " << e.what() << std::endl;
  }
  const std::int64_t total = total_samples_.load();
  if (InTraceWindow(total)) {
    LogDebug("[CHE WORKER] ProcessDataBatch returned for sample " + std::to_string(total));
    LogDebug("[CHE WORKER] About to call UpdateLearningPhase for sample " + std::to_string(total));
  }
  UpdateLearningPhase();
  if (InTraceWindow(total)) {
    LogDebug("[CHE WORKER] UpdateLearningPhase returned for sample " + std::to_string(total));
  }
}

void CHEEngine::ProcessDataBatch(const TelemetryData& sample) {
  if (!ValidateTelemetryData(sample)) {
    std::cerr << "[CHE] Invalid metric rejected: " << sample.component_type << "/" << sample.metric_name << std::endl;
    return;
  }
  bool counted = false;
  if (sample.is_last_in_batch) {
    const std::int64_t total = ++total_samples_;
    ++phase_samples_;
    counted = true;
    if (total % 100 == 0 && save_manager_ && save_manager_->IsInitialized()) {
      save_manager_->RequestSave(SaveType::AI_MODELS, false);
    }
    if (total % 1000 == 0 && db_handler_ != nullptr) SaveLearningProgressToDatabase();
    if (total % 30 == 0) {
      LogDebug("[CHE DEBUG] Applying critical fixes at sample " + std::to_string(total));
      ApplyCriticalFixes();
      LogDebug("[CHE DEBUG] Critical fixes completed at sample " + std::to_string(total));
    }
  }

  // Running baseline per metric, and the learned one per metric and state,
  // whose every 100th update is saved.
  const std::string key = sample.component_type + "_" + sample.metric_name;
  const std::string state =
      GetSystemStateName(state_detector_ ? state_detector_->GetCurrentState() : SystemState::UNKNOWN);
  std::optional<ComponentBaseline> to_save;
  {
    std::lock_guard lock(baselines_mutex_);
    UpdateBaseline(baselines_[key], sample.value, kRecentValuesKept);
    ComponentBaseline& learned = learned_baselines_[key + "_" + state];
    UpdateBaseline(learned, sample.value, kRecentValuesKept);
    if (learned.count % 100 == 0) to_save = learned;
  }
  if (to_save && db_handler_ != nullptr) SaveBaselineToDatabase(key, *to_save, state);

  const std::string& type = sample.component_type;
  const std::string& metric = sample.metric_name;
  const double value = sample.value;
  {
    std::lock_guard lock(metrics_mutex_);
    StateMetrics& m = current_metrics_;
    if (type == "CPU" && metric == "utilization_percent") m.cpu_usage = value;
    if (type == "CPU" && metric == "temperature") m.cpu_temperature = value;
    if (type == "GPU" && metric == "load_percent") m.gpu_usage = value;
    if (type == "GPU" && metric == "temperature") m.gpu_temperature = value;
    if (type == "Memory" && metric == "utilization_percent") m.memory_usage = m.ram_usage = value;
    if (type == "Disk" && (metric == "read_speed" || metric == "write_speed")) m.disk_io = std::max(m.disk_io, value);
    if (type == "Network" && metric == "download_mbps") m.network_download = value;
    if (type == "Process" && metric == "pid") ++m.process_count;
    if (type == "Motherboard" && metric == "power_watts") m.motherboard_power = value;
    if (type == "Motherboard" && metric == "fan_speed") m.fan_speed = value;
  }
  {
    std::lock_guard lock(readings_mutex_);
    if (type == "CPU" && metric == "utilization_percent") {
      last_cpu_usage_ = value;
      has_last_cpu_usage_ = true;
    } else if (type == "CPU" && metric == "temperature") {
      last_cpu_temperature_ = value;
      has_last_cpu_temperature_ = true;
    } else if (type == "GPU" && metric == "load_percent") {
      last_gpu_usage_ = value;
      has_last_gpu_usage_ = true;
    } else if (type == "GPU" && metric == "temperature") {
      last_gpu_temperature_ = value;
      has_last_gpu_temperature_ = true;
    }
  }

  // State detection every 10 counted samples, on the whole snapshot; the
  // per-interval maxima and counts start again after it.
  if (counted && total_samples_.load() % 10 == 0 && state_detector_) {
    StateMetrics snapshot;
    {
      std::lock_guard lock(metrics_mutex_);
      current_metrics_.timestamp = TicksSince1970(runtime_->SystemNow());
      snapshot = current_metrics_;
      current_metrics_.disk_io = 0.0;
      current_metrics_.process_count = 0;
    }
    double confidence = 0.0;
    state_detector_->DetectState(snapshot, &confidence);
  }
}

void CHEEngine::ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent,
                                   double memory, double disk_io, double network_io, double gpu_percent) {
  if (!running_.load() || name.empty()) return;
  ProcessSample sample{name, path, cpu_percent, memory, disk_io, network_io, gpu_percent, runtime_->SteadyNow()};
  std::lock_guard lock(process_samples_mutex_);
  process_samples_.push_back(std::move(sample));
  if (process_samples_.size() > kProcessSamplesKept) process_samples_.pop_front();
}

void CHEEngine::ProcessSMARTData(const std::string&, int, int, int, int, int, int, int) {
  // The disk-failure analysis needs the failure predictor, which is not part
  // of this build; in the first learning phase nothing is analysed anyway.
}

StateMetrics CHEEngine::GetCurrentMetrics() const {
  std::lock_guard lock(metrics_mutex_);
  return current_metrics_;
}

}  // namespace Brenmoor::CHE
