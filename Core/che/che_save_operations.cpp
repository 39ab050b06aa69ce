/*
 * Writes what the CHE engine has learned to model files and database tables. Each save step loads
 * the engine pointer, and all but the model files need the database handler too; a null pointer
 * ends the step with an error text. Patterns, baselines, metrics and anomalies become bound
 * statements that ExecuteBatchSQL runs in one transaction on the calling thread, so their result
 * tells whether the rows were stored. Signatures, thresholds and state history go through savers
 * of their own, and true there means only that the saver was called. SaveFullCheckpoint runs all
 * the steps and queues its two marker jobs only when every step succeeded.
 */
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/ai_save_manager.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_learning_rows.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

void LogInfo(const std::string& text) { BRENMOOR_LOG(CheEngine, Info, text); }

// Pattern times count ticks of 100 nanoseconds and are stored in whole seconds: 25,000,000 ticks
// become 2.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr const char* kNotInitialized = "CHE engine or DB handler not initialized";

// These three helpers settle which alternative of SqlValue a figure becomes, and ExecuteBatchSQL
// chooses the bind call by that alternative. Counts and flags all pass through a 64-bit integer.
Database::SqlValue Int(std::int64_t value) { return value; }
// Figures are stored as the default stream form writes them.
Database::SqlValue Real(double value) { return SixSignificantDigits(value); }
Database::SqlValue Text(std::string value) { return value; }

}  // namespace

std::int64_t AISaveManager::NowSeconds() const {
  // The cast drops the fraction, so two saves within one second carry the same time.
  // SaveLearningMetrics relies on that to recognise a repeated row.
  return std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
}

std::uint64_t AISaveManager::GetFileSize(const std::string& path) {
  // The file is opened at its end, so the read position is its size. An empty file and one that
  // cannot be opened both give 0, which is enough for the log lines that use it.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return 0;
  const auto end = file.tellg();
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

bool AISaveManager::SaveAIModels() {
  // Loaded once, so the whole step works on the same engine even if the member changes meanwhile.
  // The pointer does not own the engine, which must outlive the call.
  CHEEngine* engine = engine_.load();
  if (engine == nullptr) {
    SetLastError("CHE engine not initialized");
    return false;
  }
  // Each file's reason is kept: a full disk usually costs both, and the
  // log says so for each.
  std::string failures;
  // Two failures are joined into one text of the form "lstm_model.dat: reason; neural_network.dat:
  // reason".
  const auto failed = [&failures](const char* file, const std::string& why) {
    failures += (failures.empty() ? "" : "; ") + std::string(file) + ": " + why;
  };
  // A missing or untrained network is no failure. With nothing to save, the step returns true and
  // leaves the files as they are.
  if (engine->lstm_network_ && engine->lstm_network_->HasTrainedModel()) {
    const std::string path = engine->GetCheAiFilePath("lstm_model.dat");
    std::string why;
    if (engine->lstm_network_->SaveModel(path, &why)) {
      LogInfo("[SAVE_MANAGER] LSTM model saved: " + std::to_string(GetFileSize(path)) + " bytes");
    } else {
      failed("lstm_model.dat", why);
    }
  }
  // The shared pointer keeps this network alive until its file is written, even if the engine
  // replaces it in the meantime.
  if (std::shared_ptr<V3::EvolvingNeuralNetwork> network = engine->neural_network_.load()) {
    const std::string path = engine->GetCheAiFilePath("neural_network.dat");
    std::error_code why;
    if (network->SaveToFile(path, why)) {
      LogInfo("[SAVE_MANAGER] Neural network saved: " + std::to_string(GetFileSize(path)) + " bytes");
    } else {
      failed("neural_network.dat", why.message());
    }
  }
  if (failures.empty()) return true;
  SetLastError(failures);
  return false;
}

bool AISaveManager::SavePatterns() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  if (!engine->pattern_memory_) {
    SetLastError("Pattern memory not initialized");
    return false;
  }
  // Both lists are fetched before any statement is built, and the counts logged at the end come
  // from these same lists.
  const std::vector<TemporalPattern> temporal = engine->pattern_memory_->GetTemporalPatterns();
  const std::vector<ActivityPattern> activity = engine->pattern_memory_->GetActivityPatterns();
  std::vector<SaveStatement> statements;
  for (const TemporalPattern& p : temporal) {
    // The 21 values are bound by position and must stay in the order of the columns. Disk and
    // network have no typical column, so their means are left out, and the two times are turned
    // from ticks into seconds.
    statements.push_back(
        {"INSERT OR REPLACE INTO che_temporal_patterns "
         "(pattern_id, granularity, hour_of_day, day_of_week, day_of_month, month_of_year, "
         "cpu_min, cpu_max, cpu_typical, memory_min, memory_max, memory_typical, "
         "disk_io_min, disk_io_max, network_min, network_max, "
         "occurrence_count, confidence_score, enabled, created_at, last_matched) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
         {Text(p.pattern_id), Int(p.granularity), Int(p.hour_of_day), Int(p.day_of_week), Int(p.day_of_month),
          Int(p.month_of_year), Real(p.cpu_range.min), Real(p.cpu_range.max), Real(p.cpu_range.mean),
          Real(p.memory_range.min), Real(p.memory_range.max), Real(p.memory_range.mean), Real(p.disk_range.min),
          Real(p.disk_range.max), Real(p.network_range.min), Real(p.network_range.max), Int(p.occurrence_count),
          Real(p.confidence_score), Int(p.enabled ? 1 : 0), Int(p.created_at / kTicksPerSecond),
          Int(p.last_matched / kTicksPerSecond)}});
  }
  for (const ActivityPattern& p : activity) {
    // These rows join the temporal ones in the same batch, so either both kinds are stored or
    // neither is.
    statements.push_back(
        {"INSERT OR REPLACE INTO che_activity_patterns "
         "(pattern_id, activity_name, peak_cpu, peak_memory, peak_disk_io, "
         "typical_duration_seconds, sample_count, confidence_score, user_labeled, "
         "first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
         {Text(p.pattern_id), Text(p.activity_name), Real(p.peak_cpu), Real(p.peak_memory), Real(p.peak_disk_io),
          Int(p.typical_duration_seconds), Int(p.sample_count), Real(p.confidence_score),
          Int(p.user_labeled ? 1 : 0), Int(p.first_seen / kTicksPerSecond), Int(p.last_seen / kTicksPerSecond)}});
  }
  // Having no patterns at all counts as success, and no transaction is opened for it.
  if (!statements.empty() && !ExecuteBatchSQL(statements, "SavePatterns")) return false;
  LogInfo("[SAVE_MANAGER] Patterns saved: " + std::to_string(temporal.size()) + " temporal, " +
          std::to_string(activity.size()) + " activity");
  return true;
}

bool AISaveManager::SaveBehavioralSignatures() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  if (!engine->signature_collector_) {
    SetLastError("Behavioral collector not initialized");
    return false;
  }
  // The collector does its own writing and its outcome is not looked at here.
  engine->signature_collector_->SaveToDatabase();
  LogInfo("[SAVE_MANAGER] Behavioral signatures saved");
  return true;
}

bool AISaveManager::SaveBaselines() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  const CHEEngine::BaselineSummary summary = engine->GetBaselineSummary();
  const std::int64_t now = NowSeconds();
  // The spread is a fixed figure for each metric, not one measured from samples.
  struct Row {
    const char* metric;
    double value;
    double spread;
  };
  std::vector<Row> rows{{"cpu_usage", summary.cpuMean, 5.0}, {"memory_usage", summary.memoryMean, 5.0}};
  // A mean of zero or less adds no GPU row, and this save then leaves an earlier gpu_usage row
  // untouched.
  if (summary.gpuMean > 0) rows.push_back({"gpu_usage", summary.gpuMean, 5.0});
  rows.push_back({"disk_io_rate", summary.diskMean, 10.0});
  rows.push_back({"network_usage", summary.networkMean, 10.0});
  std::vector<SaveStatement> statements;
  for (const Row& row : rows) {
    // The sample count and the confidence belong to the summary as a whole, so every row of one
    // save carries the same two figures and the same time. The state name is the literal NORMAL,
    // which leaves six parameters for seven columns.
    statements.push_back({"INSERT OR REPLACE INTO che_baselines "
                          "(state_name, metric_name, baseline_value, std_deviation, "
                          "samples_count, confidence_score, last_updated) VALUES ('NORMAL', ?, ?, ?, ?, ?, ?);",
                          {Text(row.metric), Real(row.value), Real(row.spread), Int(summary.totalSamples),
                           Real(summary.averageConfidence), Int(now)}});
  }
  if (!ExecuteBatchSQL(statements, "SaveBaselines")) return false;
  LogInfo("[SAVE_MANAGER] Component baselines saved (5 components)");
  return true;
}

bool AISaveManager::SaveThresholds() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  if (!engine->threshold_manager_) return false;
  engine->threshold_manager_->SaveAllThresholds();
  // The rows are written by the database writer, later.
  LogInfo("[SAVE_MANAGER] Adaptive thresholds handed to the database writer");
  return true;
}

bool AISaveManager::SaveLearningMetrics() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  const CHEEngine::LearningStatus status = engine->GetLearningStatus();
  const CHEEngine::Statistics statistics = engine->GetStatistics();
  // The time comes first among the values, so two rows can be equal only within the same second. A
  // NaN figure is passed on by the rounding and equals nothing, so such a row is never taken for a
  // repeat.
  SaveStatement statement{"INSERT INTO che_learning_metrics "
                          "(timestamp, total_samples_processed, total_patterns_learned, "
                          "total_anomalies_detected, overall_accuracy, "
                          "lstm_loss, state_detection_accuracy) VALUES (?, ?, ?, ?, ?, ?, ?);",
                          {Int(NowSeconds()), Int(statistics.totalSamplesProcessed),
                           Int(statistics.totalPatternsLearned), Int(statistics.totalAnomaliesDetected),
                           Real(statistics.detectionAccuracy), Real(statistics.lstmTrainingLoss),
                           Real(status.confidenceScore)}};
  // The stop asks for the metrics and then runs the emergency save, which
  // writes them too: a second row of the same second and the same figures
  // says nothing new.
  if (statement.values == last_metrics_row_) return true;
  // last_metrics_row_ is set only after the write succeeded, so a failed row is tried again on the
  // next call instead of being taken for a repeat.
  if (!ExecuteSQL(statement, "SaveLearningMetrics")) return false;
  // Moving is possible here because ExecuteSQL put a copy of the statement into its batch.
  last_metrics_row_ = std::move(statement.values);
  return true;
}

bool AISaveManager::SaveStateHistory() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  // The engine writes its own history, and true tells only that it was asked to.
  engine->SaveStateHistoryToDatabase();
  LogInfo("[SAVE_MANAGER] State history saved");
  return true;
}

bool AISaveManager::SaveAnomalies() {
  CHEEngine* engine = engine_.load();
  if (engine == nullptr || database_.load() == nullptr) {
    SetLastError(kNotInitialized);
    return false;
  }
  const auto records = engine->GetAnomalyMemoryRecords(100);
  // An empty memory is a success without a transaction or a log line.
  if (records.empty()) return true;
  std::vector<SaveStatement> statements;
  for (const auto& record : records) {
    // A record that hits a unique key already in the table is skipped without failing the batch,
    // and the stored row keeps its old values, the resolved flag included.
    statements.push_back({"INSERT OR IGNORE INTO che_anomaly_memory "
                          "(timestamp, component_type, component_id, anomaly_type, "
                          "severity, confidence, description, resolved) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
                          {Int(record.timestamp), Text(record.componentType), Text(record.componentId),
                           Text(record.anomalyType), Int(record.severity), Real(record.confidence),
                           Text(record.description), Int(record.resolved ? 1 : 0)}});
  }
  if (!ExecuteBatchSQL(statements, "SaveAnomalies")) return false;
  LogInfo("[SAVE_MANAGER] Anomalies saved: " + std::to_string(records.size()) + " records");
  return true;
}

bool AISaveManager::SaveFullCheckpoint() {
  LogInfo("[SAVE_MANAGER] Full checkpoint started...");
  bool ok = true;
  for (SaveType step : {SaveType::AI_MODELS, SaveType::PATTERNS, SaveType::BEHAVIORAL_SIGS, SaveType::BASELINES,
                        SaveType::THRESHOLDS, SaveType::LEARNING_METRICS, SaveType::STATE_HISTORY,
                        SaveType::ANOMALIES}) {
    std::string why;
    // The step stands to the left of &&, so it runs even after an earlier one failed. With the
    // operands swapped, the first failure would skip all later saves.
    ok = RunSaveStep(step, why) && ok;
  }
  if (ok) {
    // The markers are queued last, behind whatever the steps have already put into the writer's
    // queue.
    CheckpointWAL();
    OptimizeDatabase();
    LogInfo("[SAVE_MANAGER] Full checkpoint completed successfully");
  } else {
    BRENMOOR_LOG(CheEngine, Error, "[SAVE_MANAGER] Full checkpoint failed: " + GetLastError());
  }
  return ok;
}

void AISaveManager::CheckpointWAL() {
  Database::DbOperationsHandler* database = database_.load();
  if (database == nullptr) return;
  LogInfo("[SAVE_MANAGER] Executing WAL checkpoint...");
  // The writer checkpoints the WAL by its own rules while idle; this job
  // only marks the point in the queue.
  database->QueueWriteOperation([] {}, "WAL_Checkpoint");
  // The mutex guards the time stamp and is taken only after the job is queued, so it is not held
  // during that call. The steady clock keeps the stamp unaffected by changes of the system time.
  std::lock_guard lock(queue_mutex_);
  last_checkpoint_ = runtime_->SteadyNow();
}

void AISaveManager::OptimizeDatabase() {
  Database::DbOperationsHandler* database = database_.load();
  if (database == nullptr) return;
  LogInfo("[SAVE_MANAGER] Optimizing database...");
  // The job is empty, as in CheckpointWAL, and only leaves its name in the queue.
  database->QueueWriteOperation([] {}, "Database_Optimize");
}

bool AISaveManager::ExecuteSQL(const SaveStatement& statement, const std::string& operation) {
  // A single statement takes the same path, so it too gets a transaction and the same error texts.
  return ExecuteBatchSQL({statement}, operation);
}

bool AISaveManager::ExecuteBatchSQL(const std::vector<SaveStatement>& statements, const std::string& operation) {
  Database::DbOperationsHandler* database = database_.load();
  if (database == nullptr) {
    SetLastError("Database handler not initialized");
    return false;
  }
  // Run here, on the writer thread (batch jobs) or the stopping thread
  // (emergency save), so the caller learns whether the rows were stored. The
  // connection lock is held from BEGIN to COMMIT or ROLLBACK, so no other
  // statement joins this transaction and a failure leaves none open.
  Database::SQLiteManager& manager = database->Manager();
  if (!manager.IsInitialized()) {
    SetLastError(operation + ": database not open");
    return false;
  }
  // Holds the reason of a failed statement as it stood at that moment. It stays empty when the
  // transaction itself fails, and the manager's own last error is used instead.
  std::string error;
  // Returning false from the function gives up the whole batch: if the third of five rows fails,
  // the first two are not kept either.
  const bool ok = manager.ExecuteTransaction([&] {
    for (const SaveStatement& statement : statements) {
      auto prepared = manager.CreateStatement(statement.sql);
      if (!prepared || !prepared->IsValid()) {
        error = manager.GetLastError();
        return false;
      }
      // SQLite counts its parameters from 1, not 0.
      int index = 1;
      for (const Database::SqlValue& value : statement.values) {
        bool bound = false;
        if (std::holds_alternative<std::monostate>(value)) {
          bound = prepared->BindNull(index);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
          bound = prepared->BindInt64(index, *integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
          bound = prepared->BindDouble(index, *real);
        } else {
          // Text is what remains after the other three alternatives. If SqlValue gains a fifth, it
          // needs a branch above, because std::get throws when the variant holds something else.
          bound = prepared->BindText(index, std::get<std::string>(value));
        }
        // A refused bind ends the batch, for example when a statement lists more values than it
        // has parameters.
        if (!bound) {
          error = manager.GetLastError();
          return false;
        }
        ++index;
      }
      if (!prepared->Execute()) {
        error = manager.GetLastError();
        return false;
      }
    }
    return true;
  });
  if (!ok) {
    // The operation's name goes in front, so a reader of the last error can tell which save it
    // came from.
    SetLastError(operation + ": " + (error.empty() ? manager.GetLastError() : error));
    BRENMOOR_LOG(CheEngine, Error, "[SAVE_MANAGER] " + GetLastError());
  }
  return ok;
}

}  // namespace Brenmoor::CHE
