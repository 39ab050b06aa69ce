// The engine's intake: the queue between the telemetry collector and the
// worker thread, the worker loop, Start and Stop.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"

#include "Core/che/ai_save_manager.h"
#include "Core/che/lstm_network.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::size_t kMaxKeyText = 100;
// A training run checks its stop between steps: one step is well under this
// on a quiet machine.
constexpr std::chrono::seconds kTrainingStopWait{10};
constexpr std::chrono::milliseconds kTrainingStopPoll{100};

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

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
    StartDecisionExpiry();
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
    StopDecisionExpiry();
    return false;
  }
  LogDebug(std::string("[CHE] Engine started in phase ") + kPhaseNames[learning_phase_.load()]);
  return true;
}

bool CHEEngine::Stop(std::optional<StopBounds> bounds) {
  {
    // Under the queue's lock, so the worker cannot miss the change between
    // its test and its wait.
    std::lock_guard lock(queue_mutex_);
    if (!running_.load()) return false;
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
  StopDecisionExpiry();
  auto_save_delay_stop_.Request();
  auto_save_delay_thread_.Join();
  // A training run would hold the LSTM model and make its save fail.
  if (lstm_network_) StopLstmTraining(bounds ? std::optional(bounds->training_until) : std::nullopt);
  LogDebug("[CHE] Saving all subsystems before shutdown...");
  std::vector<std::string> unsaved;
  if (save_manager_) {
    const std::vector<SaveType> saves{SaveType::LEARNING_METRICS, SaveType::PATTERNS, SaveType::BEHAVIORAL_SIGS,
                                      SaveType::BASELINES, SaveType::THRESHOLDS};
    save_manager_->RequestSave(SaveType::AI_MODELS, true);
    save_manager_->RequestSaves(saves, true);
    save_manager_->EmergencySave();
    const bool drained = save_manager_->Stop(bounds ? std::optional(bounds->drain_until) : std::nullopt);
    std::vector<SaveType> asked{SaveType::AI_MODELS};
    asked.insert(asked.end(), saves.begin(), saves.end());
    unsaved = save_manager_->FailingSaves(asked);
    if (!drained) unsaved.push_back("saves the database writer had not run when the stop stopped waiting for it");
  } else {
    unsaved.push_back("everything (the engine was never initialised)");
  }
  const bool all_saved = unsaved.empty();
  {
    std::lock_guard lock(unsaved_at_stop_mutex_);
    unsaved_at_stop_ = std::move(unsaved);
  }
  // The progress row lets a clean restart go on from the last counted sample.
  if (db_handler_ != nullptr) SaveLearningProgressToDatabase();
  LogDebug(all_saved ? "[CHE] All subsystems saved. Engine stopped."
                     : "[CHE] Engine stopped; not every subsystem was saved (see the warnings above).");
  return true;
}

std::vector<std::string> CHEEngine::UnsavedAtLastStop() const {
  std::lock_guard lock(unsaved_at_stop_mutex_);
  return unsaved_at_stop_;
}

void CHEEngine::StopLstmTraining(std::optional<brenmoor::platform::SteadyTime> until) {
  LogDebug("[CHE] Stopping LSTM training...");
  const auto began = runtime_->SteadyNow();
  // The saves must not wait without end for a run that does not let go,
  // nor past the time the service's stop keeps for them.
  brenmoor::platform::SteadyTime give_up = began + kTrainingStopWait;
  if (until) give_up = std::min(give_up, *until);
  // Only asked here: a join would wait for the run however long it holds.
  lstm_network_->RequestStopTraining();
  while (lstm_network_->IsTraining()) {
    const auto now = runtime_->SteadyNow();
    if (now >= give_up) {
      // Left running, never joined nor freed under it: the engine outlives
      // the stop, and the host ends the process without releasing it.
      training_run_left_.store(true);
      BRENMOOR_LOG(CheEngine, Warn,
                   "[CHE] The LSTM training run did not stop within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count()) +
                       " ms; its model keeps the last saved file");
      return;
    }
    lstm_network_->WaitForTrainingEnd(std::min<std::chrono::nanoseconds>(kTrainingStopPoll, give_up - now));
  }
  // The run has cleared its flag as its last act: this join ends at once.
  lstm_network_->StopTraining();
  training_run_left_.store(false);
  LogDebug("[CHE] LSTM training stopped");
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

StateMetrics CHEEngine::GetCurrentMetrics() const {
  std::lock_guard lock(metrics_mutex_);
  return current_metrics_;
}

}  // namespace Brenmoor::CHE
