#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

class CHEEngine;

enum class SaveType : std::int32_t {
  AI_MODELS = 0,
  PATTERNS = 1,
  BEHAVIORAL_SIGS = 2,
  BASELINES = 3,
  THRESHOLDS = 4,
  LEARNING_METRICS = 5,
  STATE_HISTORY = 6,
  ANOMALIES = 7,
  FULL_CHECKPOINT = 8,
  EMERGENCY_SAVE = 9,
};

std::string SaveTypeToString(SaveType type);
// What a save writes, in words for the log: "models", "thresholds", ...
std::string SaveTypeWords(SaveType type);

struct SaveRequest {
  SaveType type = SaveType::AI_MODELS;
  std::int32_t status = 0;  // 0 waiting, 1 running, 2 done, 3 failed
  brenmoor::platform::SteadyTime requested_at{};
  brenmoor::platform::SteadyTime completed_at{};
  std::int32_t retry_count = 0;
  std::string error_message;
  bool critical = false;
};

// One statement of a save with its `?` values, bound in order.
struct SaveStatement {
  std::string sql;
  std::vector<Database::SqlValue> values;
};

struct AISaveManagerOptions {
  // The save thread, its waits and the request times.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // How long Stop waits for the saves it hands to the database writer.
  std::chrono::milliseconds stop_drain_limit{10000};
};

// Decides when the engine's learning state is written and writes it away
// from the engine's worker: requests are queued, the save thread hands them
// in batches to the database writer, which runs the save operations.
class AISaveManager {
 public:
  static constexpr std::int32_t kBatchLimit = 5;

  explicit AISaveManager(AISaveManagerOptions options = {});
  ~AISaveManager();
  AISaveManager(const AISaveManager&) = delete;
  AISaveManager& operator=(const AISaveManager&) = delete;

  void Initialize(CHEEngine* engine, Database::DbOperationsHandler* database);
  void Start();
  // Hands every queued request to the database writer, ends the save thread
  // and waits (at most `stop_drain_limit`, and never past `drain_until` when
  // given) for the writer to run what it was given. False when the wait
  // ended first: what the writer still holds may or may not be written.
  bool Stop(std::optional<brenmoor::platform::SteadyTime> drain_until = std::nullopt);

  void SetAutoSaveEnabled(bool enabled) { auto_save_enabled_.store(enabled); }
  // Below one second the save thread would spin; such values become 1 s.
  void SetAutoSaveInterval(std::int32_t seconds);
  void SetCheckpointInterval(std::int32_t operations) { checkpoint_interval_.store(operations); }
  bool IsInitialized() const { return initialized_.load(); }

  void RequestSave(SaveType type, bool critical);
  void RequestSaves(const std::vector<SaveType>& types, bool critical);
  // Runs the models, learning-metrics and thresholds saves at once on the
  // calling thread; true when all three succeeded.
  bool EmergencySave();

  // Of `types` (models, thresholds, ...; not the batches that hold them),
  // those whose last run failed, each in words with its reason:
  // "models (neural_network.dat: No space left on device)". Empty when each
  // of them last succeeded or never ran.
  std::vector<std::string> FailingSaves(const std::vector<SaveType>& types) const;

  // For tests and the status view.
  std::int32_t GetAutoSaveInterval() const { return auto_save_interval_.load(); }
  std::size_t PendingRequests() const;
  std::string GetLastError() const;
  std::int32_t SavesExecuted() const;
  std::int32_t SavesFailed() const;
  std::int32_t ExecutionsOf(SaveType type) const;
  brenmoor::platform::SteadyTime LastCheckpoint() const;

 private:
  friend class AISaveManagerTestPeer;

  void SaveThreadFunction(brenmoor::platform::StopSignal stop);
  std::vector<SaveRequest> TakeBatch(std::int32_t limit);  // under queue_mutex_
  // Queues the batch job, or runs it here when the writer refuses it.
  void DispatchBatch(std::vector<SaveRequest> batch);
  void RunBatch(std::vector<SaveRequest>& batch);
  bool ExecuteSave(SaveRequest& request);
  // Both under save_mutex_. A failure leaves its reason in `why`.
  bool RunSaveOperation(SaveType type, std::string& why);
  // One save of one kind (models, thresholds, ...), its outcome kept for
  // FailingSaves.
  bool RunSaveStep(SaveType type, std::string& why);

  // Save operations.
  bool SaveAIModels();
  bool SavePatterns();
  bool SaveBehavioralSignatures();
  bool SaveBaselines();
  bool SaveThresholds();
  bool SaveLearningMetrics();
  bool SaveStateHistory();
  bool SaveAnomalies();
  bool SaveFullCheckpoint();
  void CheckpointWAL();
  void OptimizeDatabase();
  bool ExecuteSQL(const SaveStatement& statement, const std::string& operation);
  // All statements in one transaction: every one stored, or none.
  bool ExecuteBatchSQL(const std::vector<SaveStatement>& statements, const std::string& operation);
  static std::uint64_t GetFileSize(const std::string& path);
  void SetLastError(const std::string& text);
  std::int64_t NowSeconds() const;

  const AISaveManagerOptions options_;
  const std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  std::atomic<CHEEngine*> engine_{nullptr};
  std::atomic<Database::DbOperationsHandler*> database_{nullptr};

  std::mutex thread_mutex_;  // Start and Stop
  brenmoor::platform::RuntimeThread save_thread_;  // under thread_mutex_
  brenmoor::platform::StopSignal stop_signal_;     // under queue_mutex_; one per Start
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> initialized_{false};

  mutable std::mutex queue_mutex_;
  brenmoor::platform::StopSignal wake_;  // under queue_mutex_; requested to wake the save thread
  std::deque<SaveRequest> normal_queue_;    // under queue_mutex_
  std::deque<SaveRequest> critical_queue_;  // under queue_mutex_
  std::map<SaveType, brenmoor::platform::SteadyTime> last_success_;  // under queue_mutex_
  brenmoor::platform::SteadyTime last_auto_save_{};                  // under queue_mutex_
  brenmoor::platform::SteadyTime last_checkpoint_{};                 // under queue_mutex_

  std::atomic<std::int32_t> auto_save_interval_{30};
  std::atomic<std::int32_t> max_retries_{3};
  std::atomic<bool> auto_save_enabled_{true};
  std::atomic<std::int32_t> checkpoint_interval_{100};
  std::int32_t operations_since_checkpoint_ = 0;  // under queue_mutex_

  // Every save operation runs under it, so the writer thread and the
  // stopping thread never write one model file or one table at once.
  std::mutex save_mutex_;
  // The values of the last che_learning_metrics row stored; under save_mutex_.
  std::vector<Database::SqlValue> last_metrics_row_;

  mutable std::mutex statistics_mutex_;
  std::int32_t saves_executed_ = 0;   // under statistics_mutex_ (all below)
  std::int32_t saves_succeeded_ = 0;
  std::int32_t saves_failed_ = 0;
  std::int64_t mean_save_ms_ = 0;
  brenmoor::platform::SteadyTime last_completion_{};
  std::map<SaveType, std::int32_t> executions_;
  std::string last_error_;
  // Counts SetLastError, so a step knows whether its failure set a reason.
  std::uint64_t errors_set_ = 0;
  // The kinds of save whose last run failed, with the reason.
  std::map<SaveType, std::string> failing_;

  std::shared_ptr<struct AISaveManagerLifeline> lifeline_;
};

}  // namespace Brenmoor::CHE
