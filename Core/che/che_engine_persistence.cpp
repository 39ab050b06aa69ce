// The engine's learned state across restarts: the restore inside Initialize
// and the retention of the engine's tables.

#include <algorithm>
#include <cstdint>
#include <string>

#include "Core/che/che_engine.h"
#include "Core/che/che_learning_restore.h"
#include "Core/che/che_retention_timer.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

// With a handler the engine uses that handler's manager; a null handler falls back to the
// process-wide instance, so the restore can still read without one.
Database::SQLiteManager& StoreOf(Database::DbOperationsHandler* db) {
  return db != nullptr ? db->Manager() : *Database::SQLiteManager::GetInstance();
}

// Saturates instead of wrapping: a row count of 3000000000 becomes 2147483647, and a negative one
// becomes 0.
std::int32_t ClampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, INT32_MAX));
}

}  // namespace

// Restores counters first, then the baseline maps through LoadLearningProgressFromDatabase. Each
// query is optional, and a missing result leaves the matching counter as it was, so a partly
// filled database still restores what it holds.
void CHEEngine::LoadLearningDataFromDatabase() {
  LogDebug("[CHE] Loading saved learning data (crash recovery mode)...");
  Database::SQLiteManager& store = StoreOf(db_handler_);

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  // A due cleanup is only queued as a write operation here; the restore goes on without waiting
  // for it.
  if (RetentionDue(store, now)) {
    LogDebug("[CHE] Running daily database cleanup...");
    QueueRetentionJob();
  } else {
    LogDebug("[CHE] Skipping cleanup (ran recently)");
  }

  if (auto progress = LoadStoredProgress(store)) {
    // The phase indexes kPhaseSampleTargets below, so it has to lie within the phases 0 to 4.
    const int phase = progress->phase;
    learning_phase_.store(phase);
    total_samples_.store(progress->totalSamples);
    if (progress->lastLstmTrainingSample) {
      last_lstm_training_sample_.store(*progress->lastLstmTrainingSample);
      LogDebug("[CHE] Last LSTM training was at sample: " + std::to_string(*progress->lastLstmTrainingSample));
    }
    // The table holds what each phase needs on its own, while the stored total runs across all of
    // them. For phase 2 the targets of phases 0 and 1 are subtracted; for phase 0 nothing is, and
    // the whole total counts as phase progress.
    std::int64_t earlier = 0;
    for (int i = 0; i < phase; ++i) earlier += kPhaseSampleTargets[i];
    // A row whose total is below what its phase needed restarts the phase.
    const std::int64_t in_phase = std::max<std::int64_t>(0, progress->totalSamples - earlier);
    phase_samples_.store(in_phase);
    LogDebug("[CHE] ??? Restored from database: Phase " + std::to_string(phase) + " with " +
             std::to_string(progress->totalSamples) + " total samples" + " (phase progress: " +
             std::to_string(in_phase) + "/" + std::to_string(kPhaseSampleTargets[phase]) + ")");
  } else {
    LogDebug("[CHE] No previous learning data found - starting fresh");
  }

  if (auto patterns = QueryInt64(store, "SELECT COUNT(*) FROM che_temporal_patterns")) {
    patterns_learned_.store(ClampToInt32(*patterns));
  }
  if (auto signatures = QueryInt64(store, "SELECT COUNT(*) FROM che_behavioral_signatures")) {
    behavioral_signatures_.store(ClampToInt32(*signatures));
  }

  LoadLearningProgressFromDatabase();

  if (auto anomalies = QueryInt64(store, "SELECT COUNT(*) FROM che_anomaly_memory")) {
    anomalies_detected_.store(*anomalies);
  }
  LogDebug("[CHE] Loaded " + std::to_string(patterns_learned_.load()) + " patterns, " +
           std::to_string(behavioral_signatures_.load()) + " signatures, " +
           std::to_string(anomalies_detected_.load()) + " anomalies from database");

  // The stored state is only logged; it is not handed to the detector.
  if (state_detector_) {
    if (auto state = LoadLastKnownState(store)) LogDebug("[CHE] Last known state: " + *state);
  }
}

// Fills both baseline maps from the database. All rows are read before the lock is taken, so the
// pipeline's statistics updates, which use the same mutex, never wait for these two queries.
void CHEEngine::LoadLearningProgressFromDatabase() {
  LogDebug("[CHE] Loading learning progress from database...");
  Database::SQLiteManager& store = StoreOf(db_handler_);
  if (!store.IsInitialized() || store.GetHandle() == nullptr) return;

  const StoredBaselines learned = LoadStoredBaselines(store);
  const std::vector<StoredSignature> signatures = LoadStoredSignatures(store);
  {
    std::lock_guard hold(baselines_mutex_);
    // Learned rows go back where the contextual look-up reads them, with
    // the spread rebuilt so that the running update continues from them.
    for (const StoredBaseline& row : learned.rows) {
      // A key already in the map is overwritten, not merged: the stored mean, spread and count
      // replace whatever was there.
      ComponentBaseline& baseline = learned_baselines_[row.key];
      baseline.mean = row.range.mean;
      baseline.std_dev = row.range.stdDev;
      baseline.variance = row.range.stdDev * row.range.stdDev;
      baseline.min_value = row.range.minValue;
      baseline.max_value = row.range.maxValue;
      baseline.count = row.count;
      // Inverts the variance = m2 / (count - 1) step of UpdateContextualBaseline. A row with
      // spread 2 and count 11 gives variance 4 and m2 40; a next value equal to the mean then
      // yields 40 / 11, about 3.6, rather than a spread collapsing towards zero. One value or none
      // has no spread to rebuild.
      baseline.m2 = row.count > 1 ? baseline.variance * (row.count - 1) : 0.0;
    }
    for (const StoredSignature& row : signatures) {
      ComponentBaseline& baseline = baselines_[row.key];
      baseline.mean = row.avgCpu;
      baseline.std_dev = row.avgMemoryMb / 100;
      baseline.min_value = row.avgIoMbps;
      baseline.max_value = row.trustScore;
      baseline.count = row.executions;
    }
  }
  if (learned.skipped > 0) {
    BRENMOOR_LOG(CheEngine, Warn,
                 "[CHE] Skipped " + std::to_string(learned.skipped) + " unreadable learned baselines");
  }
  LogDebug("[CHE] Loaded " + std::to_string(learned.rows.size()) + " learned baselines from database");
  LogDebug("[CHE] Loaded " + std::to_string(signatures.size()) + " behavioral signatures from database");
  // The pattern and state history queries serve the log alone: their rows are counted and nothing
  // from them enters the engine. The history figure cannot exceed 100 because of its LIMIT.
  LogDebug("[CHE] Loaded " +
           std::to_string(CountQueryRows(store, "SELECT pattern_type, occurrence_count, confidence_score FROM "
                                                "che_temporal_patterns")) +
           " temporal patterns from database");
  LogDebug("[CHE] Loaded " +
           std::to_string(CountQueryRows(store, "SELECT detected_state, confidence, cpu_usage, memory_usage, "
                                                "gpu_usage FROM che_state_history ORDER BY timestamp DESC LIMIT 100")) +
           " recent state history entries");
  LogDebug("[CHE] ??? Learning progress fully restored from database!");
}

// Queues the cleanup behind the handler's other writes; without a handler nothing is queued. The
// job captures the handler pointer and not the engine, so the handler must still exist when the
// job runs.
void CHEEngine::QueueRetentionJob() {
  Database::DbOperationsHandler* db = db_handler_;
  if (db == nullptr) return;
  db->QueueWriteOperation(
      [db] {
        // Read inside the job, so the setting in force when the job runs decides, not the one at
        // queueing time.
        int hours = 0;
        try {
          hours = ConfigManager::GetInstance().GetSnapshot().dbRetainChePipelineHours;
        } catch (...) {
          hours = 0;  // the pipeline rows are kept when the setting cannot be read
        }
        RunRetention(db->Manager(), hours);
        BRENMOOR_LOG(CheEngine, Debug, "[CHE] Database cleanup completed");
      },
      "Unknown");
}

// The timer is created on the first start and reused afterwards. Its callback holds a bare engine
// pointer, so the timer has to be stopped before the engine goes away.
void CHEEngine::StartRetentionTimer() {
  if (!retention_timer_) retention_timer_ = std::make_shared<RetentionTimer>();
  retention_timer_->Start(runtime_, [this] { QueueRetentionJob(); });
}

// Does nothing if no timer was ever started. The object is kept, so a later start reuses it.
void CHEEngine::StopRetentionTimer() {
  if (retention_timer_) retention_timer_->Stop();
}

}  // namespace Brenmoor::CHE
