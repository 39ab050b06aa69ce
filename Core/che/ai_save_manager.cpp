#include "Core/che/ai_save_manager.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "Core/database/db_write_queue.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

using brenmoor::platform::SteadyTime;

void LogInfo(const std::string& text) { BRENMOOR_LOG(CheEngine, Info, text); }
void LogWarn(const std::string& text) { BRENMOOR_LOG(CheEngine, Warn, text); }
void LogError(const std::string& text) { BRENMOOR_LOG(CheEngine, Error, text); }

// Minimum time between two non-critical requests of one type.
std::int64_t MinimumSpacingSeconds(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS:
      return 30;
    case SaveType::PATTERNS:
    case SaveType::BEHAVIORAL_SIGS:
      return 60;
    case SaveType::THRESHOLDS:
      return 10;
    default:
      return 5;
  }
}

std::int64_t WholeSecondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1'000'000'000;
}

}  // namespace

// Ties the batch jobs on the writer thread to the manager's life: a job that
// the writer reaches after the manager is gone does nothing, and the
// destructor waits for a job that is running.
struct AISaveManagerLifeline {
  std::mutex lock;
  AISaveManager* manager = nullptr;  // under lock
};

std::string SaveTypeToString(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS:
      return "AI_MODELS";
    case SaveType::PATTERNS:
      return "PATTERNS";
    case SaveType::BEHAVIORAL_SIGS:
      return "BEHAVIORAL_SIGS";
    case SaveType::BASELINES:
      return "BASELINES";
    case SaveType::THRESHOLDS:
      return "THRESHOLDS";
    case SaveType::LEARNING_METRICS:
      return "LEARNING_METRICS";
    case SaveType::STATE_HISTORY:
      return "STATE_HISTORY";
    case SaveType::ANOMALIES:
      return "ANOMALIES";
    case SaveType::FULL_CHECKPOINT:
      return "FULL_CHECKPOINT";
    case SaveType::EMERGENCY_SAVE:
      return "EMERGENCY_SAVE";
  }
  return "UNKNOWN";
}

std::string SaveTypeWords(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS:
      return "models";
    case SaveType::PATTERNS:
      return "patterns";
    case SaveType::BEHAVIORAL_SIGS:
      return "behavioural signatures";
    case SaveType::BASELINES:
      return "baselines";
    case SaveType::THRESHOLDS:
      return "thresholds";
    case SaveType::LEARNING_METRICS:
      return "learning metrics";
    case SaveType::STATE_HISTORY:
      return "state history";
    case SaveType::ANOMALIES:
      return "anomalies";
    case SaveType::FULL_CHECKPOINT:
      return "full checkpoint";
    case SaveType::EMERGENCY_SAVE:
      return "emergency save";
  }
  return "unknown save";
}

AISaveManager::AISaveManager(AISaveManagerOptions options)
    : options_(std::move(options)),
      runtime_(options_.runtime ? options_.runtime : brenmoor::platform::SystemRuntime()),
      lifeline_(std::make_shared<AISaveManagerLifeline>()) {
  lifeline_->manager = this;
}

AISaveManager::~AISaveManager() {
  Stop();
  std::lock_guard lock(lifeline_->lock);
  lifeline_->manager = nullptr;
}

void AISaveManager::Initialize(CHEEngine* engine, Database::DbOperationsHandler* database) {
  std::lock_guard lock(queue_mutex_);
  engine_.store(engine);
  database_.store(database);
  initialized_.store(true);
  const SteadyTime now = runtime_->SteadyNow();
  for (std::int32_t type = 0; type <= static_cast<std::int32_t>(SaveType::FULL_CHECKPOINT); ++type) {
    last_success_[static_cast<SaveType>(type)] = now - std::chrono::hours(24);
  }
  last_auto_save_ = now;
  last_checkpoint_ = now;
  LogInfo("[SAVE_MANAGER] Initialized with CHE engine and database handler");
}

void AISaveManager::SetAutoSaveInterval(std::int32_t seconds) { auto_save_interval_.store(std::max(1, seconds)); }

void AISaveManager::Start() {
  if (!initialized_.load()) {
    LogError("[SAVE_MANAGER] Cannot start - not initialized!");
    return;
  }
  std::lock_guard thread_lock(thread_mutex_);
  if (save_thread_.Joinable()) {
    LogInfo("[SAVE_MANAGER] Already running");
    return;
  }
  brenmoor::platform::StopSignal stop;
  {
    std::lock_guard lock(queue_mutex_);
    stop_flag_.store(false);
    stop_signal_ = stop;
  }
  save_thread_ = runtime_->StartThread("che-save", [this, stop] { SaveThreadFunction(stop); });
  LogInfo("[SAVE_MANAGER] Started save thread");
}

bool AISaveManager::Stop(std::optional<SteadyTime> drain_until) {
  std::lock_guard thread_lock(thread_mutex_);
  if (!save_thread_.Joinable()) return true;
  LogInfo("[SAVE_MANAGER] Stopping...");
  bool pending = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(queue_mutex_);
    count = normal_queue_.size() + critical_queue_.size();
    pending = count != 0;
  }
  if (pending) {
    LogInfo("[SAVE_MANAGER] Processing " + std::to_string(count) + " pending saves...");
    EmergencySave();
  }
  {
    std::lock_guard lock(queue_mutex_);
    stop_flag_.store(true);
    stop_signal_.Request();
    wake_.Request();
  }
  // The save thread hands what is still queued to the writer before it ends.
  save_thread_.Join();
  // A writer that is not running ran nothing it was handed, as a refused
  // batch runs here; one that runs must be seen to have emptied its queue.
  bool drained = true;
  try {
    Database::DbOperationsHandler* database = database_.load();
    Database::DbWriteQueue& queue = database != nullptr ? database->Queue() : Database::DbWriteQueue::GetInstance();
    std::chrono::milliseconds limit = options_.stop_drain_limit;
    if (drain_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - runtime_->SteadyNow());
      limit = std::clamp(left, std::chrono::milliseconds(0), limit);
    }
    if (queue.IsRunning()) drained = limit > std::chrono::milliseconds(0) && queue.WaitForDrain(limit.count());
  } catch (const std::exception&) {
    // The manager stops all the same.
    drained = false;
  }
  save_thread_ = brenmoor::platform::RuntimeThread();
  LogInfo("[SAVE_MANAGER] Stopped");
  return drained;
}

void AISaveManager::RequestSave(SaveType type, bool critical) {
  if (!initialized_.load()) {
    LogError("[SAVE_MANAGER] Not ready - save request ignored");
    return;
  }
  std::lock_guard lock(queue_mutex_);
  const SteadyTime now = runtime_->SteadyNow();
  if (!critical) {
    auto found = last_success_.find(type);
    if (found != last_success_.end() && WholeSecondsBetween(found->second, now) < MinimumSpacingSeconds(type)) {
      return;
    }
  }
  SaveRequest request;
  request.type = type;
  request.requested_at = now;
  request.critical = critical;
  if (critical) {
    critical_queue_.push_back(std::move(request));
    LogInfo("[SAVE_MANAGER] Critical save requested: " + SaveTypeToString(type));
  } else {
    normal_queue_.push_back(std::move(request));
  }
  wake_.Request();
}

void AISaveManager::RequestSaves(const std::vector<SaveType>& types, bool critical) {
  for (SaveType type : types) RequestSave(type, critical);
}

bool AISaveManager::EmergencySave() {
  if (!initialized_.load()) return false;
  LogInfo("[SAVE_MANAGER] Emergency save initiated...");
  SaveRequest request;
  request.type = SaveType::EMERGENCY_SAVE;
  request.requested_at = runtime_->SteadyNow();
  request.critical = true;
  const bool ok = ExecuteSave(request);
  if (ok) {
    LogInfo("[SAVE_MANAGER] Emergency save done; its database rows are the database writer's to write");
  } else {
    LogError("[SAVE_MANAGER] Emergency save FAILED: " + request.error_message);
  }
  return ok;
}

void AISaveManager::SaveThreadFunction(brenmoor::platform::StopSignal stop) {
  LogInfo("[SAVE_MANAGER] Save thread started");
  while (!stop_flag_.load()) {
    brenmoor::platform::StopSignal wake;
    bool idle = false;
    std::chrono::nanoseconds wait = std::chrono::seconds(auto_save_interval_.load());
    {
      std::lock_guard lock(queue_mutex_);
      if (normal_queue_.empty() && critical_queue_.empty() && !stop.Requested()) {
        wake_ = brenmoor::platform::StopSignal();
        wake = wake_;
        idle = true;
        // The auto-save keeps its interval on the clock: requests that come
        // sooner than the interval (the pipeline asks for a models save every
        // hundred samples) neither put it off nor restart its count.
        if (auto_save_enabled_.load()) {
          const auto due = last_auto_save_ + std::chrono::seconds(auto_save_interval_.load());
          wait = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(due - runtime_->SteadyNow()));
        }
      }
    }
    // A request or a stop ends the wait early.
    if (idle) runtime_->WaitFor(wait, wake);
    std::vector<SaveRequest> batch;
    {
      std::lock_guard lock(queue_mutex_);
      if (stop_flag_.load()) break;
      const SteadyTime now = runtime_->SteadyNow();
      if (auto_save_enabled_.load() && WholeSecondsBetween(last_auto_save_, now) >= auto_save_interval_.load()) {
        for (SaveType type : {SaveType::AI_MODELS, SaveType::LEARNING_METRICS, SaveType::THRESHOLDS}) {
          SaveRequest request;
          request.type = type;
          request.requested_at = now;
          normal_queue_.push_back(std::move(request));
        }
        last_auto_save_ = now;
        LogInfo("[SAVE_MANAGER] Auto-save triggered");
      }
      batch = TakeBatch(kBatchLimit);
    }
    if (!batch.empty()) DispatchBatch(std::move(batch));
  }
  // What was asked for before the stop is still written: the stop path
  // queues its final saves just before it stops the manager.
  for (;;) {
    std::vector<SaveRequest> batch;
    {
      std::lock_guard lock(queue_mutex_);
      batch = TakeBatch(kBatchLimit);
    }
    if (batch.empty()) break;
    DispatchBatch(std::move(batch));
  }
  LogInfo("[SAVE_MANAGER] Save thread stopped");
}

std::vector<SaveRequest> AISaveManager::TakeBatch(std::int32_t limit) {
  std::vector<SaveRequest> batch;
  while (static_cast<std::int32_t>(batch.size()) < limit && !critical_queue_.empty()) {
    batch.push_back(std::move(critical_queue_.front()));
    critical_queue_.pop_front();
  }
  while (static_cast<std::int32_t>(batch.size()) < limit && !normal_queue_.empty()) {
    batch.push_back(std::move(normal_queue_.front()));
    normal_queue_.pop_front();
  }
  return batch;
}

void AISaveManager::DispatchBatch(std::vector<SaveRequest> batch) {
  const std::size_t size = batch.size();
  Database::DbOperationsHandler* database = database_.load();
  if (database != nullptr) {
    auto shared = std::make_shared<std::vector<SaveRequest>>(std::move(batch));
    std::weak_ptr<AISaveManagerLifeline> lifeline = lifeline_;
    // A writer that refuses the job (it is stopping) must not cost the save.
    const bool queued = database->QueueWriteOperation(
        [lifeline, shared] {
          auto held = lifeline.lock();
          if (!held) return;
          std::lock_guard lock(held->lock);
          if (held->manager != nullptr) held->manager->RunBatch(*shared);
        },
        "SaveManager:BatchSave");
    if (!queued) RunBatch(*shared);
  }
  // Only handed over here: RunBatch says how the saves went.
  LogInfo("[SAVE_MANAGER] Batch of " + std::to_string(size) + " saves handed to the database writer");
}

void AISaveManager::RunBatch(std::vector<SaveRequest>& batch) {
  std::string failures;
  std::size_t failed = 0;
  for (SaveRequest& request : batch) {
    if (ExecuteSave(request)) continue;
    ++failed;
    const bool again = request.retry_count < max_retries_.load();
    failures += (failures.empty() ? "" : "; ") + SaveTypeWords(request.type) + " (" + request.error_message +
                (again ? ", tried again" : ", given up after " + std::to_string(request.retry_count + 1) + " tries") +
                ")";
    if (!again) continue;
    ++request.retry_count;
    request.status = 0;
    std::lock_guard lock(queue_mutex_);
    (request.critical ? critical_queue_ : normal_queue_).push_back(request);
  }
  if (failed == 0) {
    LogInfo("[SAVE_MANAGER] Batch save completed: " + std::to_string(batch.size()) + " operations");
  } else {
    LogWarn("[SAVE_MANAGER] Batch save: " + std::to_string(failed) + " of " + std::to_string(batch.size()) +
            " failed: " + failures);
  }
  bool checkpoint = false;
  {
    // A batch the writer refused runs on the save thread, beside the writer's.
    std::lock_guard lock(queue_mutex_);
    operations_since_checkpoint_ += static_cast<std::int32_t>(batch.size());
    if (operations_since_checkpoint_ >= checkpoint_interval_.load()) {
      operations_since_checkpoint_ = 0;
      checkpoint = true;
    }
  }
  if (checkpoint) CheckpointWAL();
}

bool AISaveManager::ExecuteSave(SaveRequest& request) {
  request.status = 1;
  bool ok = false;
  std::string why;
  {
    std::lock_guard save_lock(save_mutex_);
    try {
      ok = RunSaveOperation(request.type, why);
    } catch (const std::exception& e) {
      SetLastError(e.what());
      why = e.what();
      ok = false;
    }
  }
  request.completed_at = runtime_->SteadyNow();
  request.status = ok ? 2 : 3;
  if (ok) {
    std::lock_guard lock(queue_mutex_);
    last_success_[request.type] = request.completed_at;
  } else {
    request.error_message = why;
  }
  std::lock_guard lock(statistics_mutex_);
  ++saves_executed_;
  ++(ok ? saves_succeeded_ : saves_failed_);
  ++executions_[request.type];
  last_completion_ = request.completed_at;
  const std::int64_t duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.completed_at - request.requested_at).count();
  mean_save_ms_ = mean_save_ms_ == 0 ? duration : (duration + mean_save_ms_ * (saves_executed_ - 1)) / saves_executed_;
  return ok;
}

bool AISaveManager::RunSaveOperation(SaveType type, std::string& why) {
  switch (type) {
    case SaveType::FULL_CHECKPOINT: {
      const bool ok = SaveFullCheckpoint();
      if (!ok) why = GetLastError();
      return ok;
    }
    case SaveType::EMERGENCY_SAVE: {
      // Every step runs: a failed thresholds save must not cost the models.
      std::string failures;
      for (SaveType step : {SaveType::AI_MODELS, SaveType::LEARNING_METRICS, SaveType::THRESHOLDS}) {
        std::string step_why;
        if (RunSaveStep(step, step_why)) continue;
        failures += (failures.empty() ? "" : "; ") + SaveTypeWords(step) + " (" + step_why + ")";
      }
      why = failures;
      return failures.empty();
    }
    default:
      return RunSaveStep(type, why);
  }
}

bool AISaveManager::RunSaveStep(SaveType type, std::string& why) {
  std::uint64_t errors_before = 0;
  {
    std::lock_guard lock(statistics_mutex_);
    errors_before = errors_set_;
  }
  bool ok = false;
  try {
    switch (type) {
      case SaveType::AI_MODELS:
        ok = SaveAIModels();
        break;
      case SaveType::PATTERNS:
        ok = SavePatterns();
        break;
      case SaveType::BEHAVIORAL_SIGS:
        ok = SaveBehavioralSignatures();
        break;
      case SaveType::BASELINES:
        ok = SaveBaselines();
        break;
      case SaveType::THRESHOLDS:
        ok = SaveThresholds();
        break;
      case SaveType::LEARNING_METRICS:
        ok = SaveLearningMetrics();
        break;
      case SaveType::STATE_HISTORY:
        ok = SaveStateHistory();
        break;
      case SaveType::ANOMALIES:
        ok = SaveAnomalies();
        break;
      default:
        SetLastError("not a single save: " + SaveTypeToString(type));
        break;
    }
  } catch (const std::exception& e) {
    SetLastError(e.what());
    ok = false;
  }
  std::lock_guard lock(statistics_mutex_);
  if (ok) {
    failing_.erase(type);
    return true;
  }
  // A save that failed without a reason of its own must not show an older one.
  why = errors_set_ != errors_before ? last_error_ : std::string("failed");
  failing_[type] = why;
  return false;
}

std::vector<std::string> AISaveManager::FailingSaves(const std::vector<SaveType>& types) const {
  std::vector<std::string> failing;
  std::lock_guard lock(statistics_mutex_);
  for (SaveType type : types) {
    auto found = failing_.find(type);
    if (found != failing_.end()) failing.push_back(SaveTypeWords(type) + " (" + found->second + ")");
  }
  return failing;
}

std::size_t AISaveManager::PendingRequests() const {
  std::lock_guard lock(queue_mutex_);
  return normal_queue_.size() + critical_queue_.size();
}

std::string AISaveManager::GetLastError() const {
  std::lock_guard lock(statistics_mutex_);
  return last_error_;
}

void AISaveManager::SetLastError(const std::string& text) {
  std::lock_guard lock(statistics_mutex_);
  last_error_ = text;
  ++errors_set_;
}

std::int32_t AISaveManager::SavesExecuted() const {
  std::lock_guard lock(statistics_mutex_);
  return saves_executed_;
}

std::int32_t AISaveManager::SavesFailed() const {
  std::lock_guard lock(statistics_mutex_);
  return saves_failed_;
}

std::int32_t AISaveManager::ExecutionsOf(SaveType type) const {
  std::lock_guard lock(statistics_mutex_);
  auto found = executions_.find(type);
  return found == executions_.end() ? 0 : found->second;
}

SteadyTime AISaveManager::LastCheckpoint() const {
  std::lock_guard lock(queue_mutex_);
  return last_checkpoint_;
}

}  // namespace Brenmoor::CHE
