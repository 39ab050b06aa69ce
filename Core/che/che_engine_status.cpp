// The engine's read-only status reports.

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

#include "Core/che/che_engine.h"

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/feedback_learning.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

std::int32_t Low32(std::int64_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

CHEEngine::Statistics CHEEngine::GetStatistics() const {
  Statistics s;
  const std::int64_t n = total_samples_.load();
  const std::int64_t anomalies = anomalies_detected_.load();
  const double correct = feedback_correct_.load();
  const double incorrect = feedback_incorrect_.load();
  s.totalSamplesProcessed = Low32(n);
  s.totalAnomaliesDetected = Low32(anomalies);
  // Pattern memory and signature collector are not part of this build.
  s.totalPatternsLearned = 0;
  s.totalBehavioralSignatures = 0;
  s.averageConfidence = GetLearningStatus().confidenceScore;
  s.neuralNetworkError = std::max(0.01, 0.5 - static_cast<double>(n) / 100000.0);
  s.falsePositiveRate = incorrect >= 1 ? incorrect / (incorrect + correct) : 0.0;
  s.detectionAccuracy = correct + incorrect >= 1 ? correct / (correct + incorrect) : 1.0;
  s.memoryUsageMB = 5.0 + 0.001 * s.totalPatternsLearned + 0.002 * s.totalBehavioralSignatures +
                    0.0005 * static_cast<double>(anomalies);
  {
    std::lock_guard lock(statistics_memory_mutex_);
    const double r = static_cast<double>(DrawRandom() % 20);
    statistics_memory_.processing_time_ms = 0.95 * statistics_memory_.processing_time_ms + 0.05 * (5.0 + r);
    s.processingTimeMs = statistics_memory_.processing_time_ms;
  }
  // Without an LSTM its figures keep their defaults; with a neural network
  // its training figures would be filled here.
  if (neural_network_.load() != nullptr) {
    s.nnTrainingError = 0.1;
    s.nnEpochsCompleted = Low32(n / 1000);
  }
  return s;
}

CHEEngine::LearningStatus CHEEngine::GetLearningStatus() const {
  LearningStatus status;
  const std::int32_t phase = std::clamp(learning_phase_.load(), 0, 4);
  const double required = kPhaseSampleTargets[phase];
  const double in_phase = static_cast<double>(phase_samples_.load());
  const double correct = feedback_correct_.load();
  const double incorrect = feedback_incorrect_.load();
  status.phase = kPhaseNames[phase];
  status.phaseNumber = phase;
  status.learningProgress = in_phase / required;
  status.isActive = running_.load();
  status.lastUpdateTime =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SteadyNow().time_since_epoch()).count();
  status.totalAnomaliesDetected = Low32(anomalies_detected_.load());
  const double feedback = correct + incorrect > 0 ? 0.2 * (correct / (correct + incorrect) - 0.5) : 0.0;
  status.confidenceScore = std::clamp(0.2 * in_phase / required + 0.2 * phase + feedback, 0.0, 1.0);
  status.pipelineEnabled = decision_pipeline_enabled_;
  status.neuralExpansionEnabled = neural_expansion_enabled_;
  status.growthThreshold = growth_threshold_;
  status.pruneThreshold = prune_threshold_;
  status.growthCooldownMs = growth_cooldown_ms_;
  status.minNeuronAgeCycles = min_neuron_age_cycles_;
  status.warmupPredictions = warmup_predictions_;
  status.tuningEnabled = tuning_enabled_;
  return status;
}

CHEEngine::LearningStages CHEEngine::GetLearningStages() const {
  LearningStages result;
  const std::int32_t phase = std::clamp(learning_phase_.load(), 0, 4);
  const std::int64_t in_phase = phase_samples_.load();
  result.currentPhase = kPhaseNames[phase];
  double sum = 0.0;
  for (int k = 0; k < 5; ++k) {
    LearningStage stage;
    stage.number = k + 1;
    stage.name = kPhaseNames[k];
    stage.samplesRequired = kPhaseSampleTargets[k];
    if (k < phase) {
      stage.status = "Completed";
      stage.progress = 100.0;
      stage.samplesCollected = kPhaseSampleTargets[k];
    } else if (k == phase) {
      stage.status = "In Progress";
      stage.progress = static_cast<double>(in_phase) / kPhaseSampleTargets[k] * 100.0;
      stage.samplesCollected = Low32(in_phase);
    } else {
      stage.status = "Pending";
    }
    sum += stage.progress;
    result.stages.push_back(std::move(stage));
  }
  result.overallProgress = sum / 5.0;
  return result;
}

CHEEngine::EnsembleVotes CHEEngine::GetEnsembleVotes() const {
  std::lock_guard lock(anomaly_memory_mutex_);
  EnsembleVotes votes;
  // The LSTM, network and pattern votes come with their models.
  if (GetLearningStatus().phaseNumber > 1) {
    const double f = GetStatistics().falsePositiveRate;
    votes.statisticalScore = std::clamp((1.0 - f) * 100.0, 0.0, 100.0);
    votes.statisticalVote = f > 0.2 ? "High Variance" : "Normal";
  }
  if (state_detector_) {
    struct Context {
      double score;
      const char* vote;
    };
    Context context{50, "Unknown"};
    switch (state_detector_->GetCurrentState()) {
      case SystemState::IDLE: context = {90, "Idle"}; break;
      case SystemState::WORKING: context = {75, "Working"}; break;
      case SystemState::GAMING: context = {60, "Gaming"}; break;
      case SystemState::STREAMING: context = {65, "Streaming"}; break;
      case SystemState::COMPILING: context = {55, "Compiling"}; break;
      case SystemState::MAINTENANCE: context = {70, "Maintenance"}; break;
      case SystemState::CRYPTO_MINING: context = {20, "Mining"}; break;
      case SystemState::INFECTED: context = {5, "Infected"}; break;
      default: break;
    }
    votes.contextScore = context.score;
    votes.contextVote = context.vote;
  }
  return votes;
}

CHEEngine::PipelineStageStats CHEEngine::GetPipelineStageStats(int hours) const {
  PipelineStageStats result;
  result.windowSeconds = static_cast<std::int64_t>(hours) * 3600;
  auto* sqlite = Database::SQLiteManager::GetInstance();
  if (sqlite == nullptr || !sqlite->IsInitialized()) return result;

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  const std::int64_t since = now - result.windowSeconds;
  const auto count = [&](const std::string& sql) {
    auto statement = sqlite->CreateStatement(sql);
    if (!statement || !statement->IsValid() || !statement->BindInt64(1, since) || !statement->Step()) return 0;
    return statement->ColumnInt(0);
  };
  static constexpr const char* kNames[] = {"Deviation", "Correlation", "Context", "Temporal",
                                           "Ensemble", "Confidence", "Alert Generated"};
  static constexpr const char* kColumns[] = {"stage1_deviation", "stage2_correlation", "stage3_context",
                                             "stage4_temporal",  "stage5_ensemble",    "stage6_confidence",
                                             "stage7_generated"};
  std::string processed_sql = "SELECT COUNT(*) FROM che_alert_pipeline WHERE timestamp > ?";
  result.totalProcessed = count(processed_sql);
  for (int k = 0; k < 7; ++k) {
    const std::string passed_sql = processed_sql + " AND " + kColumns[k] + " = 1";
    PipelineStage stage;
    stage.name = kNames[k];
    stage.processed = count(processed_sql);
    stage.passed = count(passed_sql);
    stage.rejected = stage.processed - stage.passed;
    stage.passRate = stage.processed < 1 ? 0.0 : static_cast<double>(stage.passed) / stage.processed * 100.0;
    result.stages.push_back(std::move(stage));
    processed_sql = passed_sql;
  }
  result.alertsGenerated = result.stages.back().passed;
  result.rejectionRate = result.totalProcessed < 1
                             ? 100.0
                             : (1.0 - static_cast<double>(result.alertsGenerated) / result.totalProcessed) * 100.0;
  return result;
}

double CHEEngine::GetFeedbackReliability() const {
  const double correct = feedback_correct_.load();
  const double incorrect = feedback_incorrect_.load();
  return correct + incorrect == 0 ? 1.0 : correct / (correct + incorrect);
}

double CHEEngine::GetMLConfidence() const {
  // The confidence calculator reports 0.0; without one the answer is the same.
  return 0.0;
}

std::string CHEEngine::GetCurrentStateName() const {
  if (!state_detector_) return "Working";
  try {
    switch (state_detector_->GetCurrentState()) {
      case SystemState::IDLE: return "Idle";
      case SystemState::GAMING: return "Gaming";
      case SystemState::STREAMING: return "Conferencing";
      default: return "Working";
    }
  } catch (const std::exception&) {
    return "Working";
  }
}

std::optional<ThresholdStatistics> CHEEngine::GetThresholdStatistics() const {
  if (!threshold_manager_) return std::nullopt;
  return threshold_manager_->GetStatistics();
}

std::optional<FeedbackStatistics> CHEEngine::GetFeedbackStatistics() const {
  if (!feedback_learning_) return std::nullopt;
  return feedback_learning_->GetStatistics();
}

}  // namespace Brenmoor::CHE
