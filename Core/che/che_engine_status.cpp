// The engine's read-only status reports.

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

#include "Core/che/che_engine.h"

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

// Keeps the low 32 bits and does not saturate: a count above 2147483647 wraps, so 4294967297 comes
// out as 1.
std::int32_t Low32(std::int64_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

bool CHEEngine::IsLstmTrainingRunPending() const { return lstm_network_ && lstm_network_->IsTrainingRunPending(); }

// Const, yet not free of effects: a call moves the smoothed processing time on, and with an LSTM
// network also the loss memory and the stagnation count. Those figures therefore depend on how
// often reports are asked for, not only on the engine's work.
CHEEngine::Statistics CHEEngine::GetStatistics() const {
  Statistics s;
  // Read once and handed on to FillLstmStatistics, so that all figures derived from the sample
  // count in one report agree even while the worker goes on counting.
  const std::int64_t n = total_samples_.load();
  const std::int64_t anomalies = anomalies_detected_.load();
  const double correct = feedback_correct_.load();
  const double incorrect = feedback_incorrect_.load();
  s.totalSamplesProcessed = Low32(n);
  s.totalAnomaliesDetected = Low32(anomalies);
  if (pattern_memory_) s.totalPatternsLearned = static_cast<std::int32_t>(pattern_memory_->GetPatternCount());
  if (signature_collector_) {
    s.totalBehavioralSignatures = static_cast<std::int32_t>(signature_collector_->SignatureCount());
  }
  s.averageConfidence = GetLearningStatus().confidenceScore;
  // Derived from the sample count alone, not measured: 20,000 samples give 0.3, and from 49,000 on
  // the floor of 0.01 holds.
  s.neuralNetworkError = std::max(0.01, 0.5 - static_cast<double>(n) / 100000.0);
  // Without at least one incorrect verdict the rate is 0.0, which also keeps the division away
  // from zero. One incorrect and three correct give 0.25.
  s.falsePositiveRate = incorrect >= 1 ? incorrect / (incorrect + correct) : 0.0;
  s.detectionAccuracy = correct + incorrect >= 1 ? correct / (correct + incorrect) : 1.0;
  // An estimate from counts, not a measurement: 1000 patterns, 500 signatures and 2000 anomalies
  // give 5 + 1 + 1 + 1 = 8 MB.
  s.memoryUsageMB = 5.0 + 0.001 * s.totalPatternsLearned + 0.002 * s.totalBehavioralSignatures +
                    0.0005 * static_cast<double>(anomalies);
  {
    // The scope must end before FillLstmStatistics is called, because that method locks the same
    // mutex itself.
    std::lock_guard lock(statistics_memory_mutex_);
    const double r = static_cast<double>(DrawRandom() % 20);
    // A moving average that gives the new value a weight of 5 percent. The new value comes from
    // the random draw, not from a clock: with 10 remembered and a draw of 15, the result is 9.5 +
    // 1.0 = 10.5.
    statistics_memory_.processing_time_ms = 0.95 * statistics_memory_.processing_time_ms + 0.05 * (5.0 + r);
    s.processingTimeMs = statistics_memory_.processing_time_ms;
  }
  if (lstm_network_) FillLstmStatistics(s, n);
  if (neural_network_.load() != nullptr) {
    s.nnTrainingError = 0.1;
    // One epoch is reported per 1000 counted samples, rounded down, so 12,500 samples read as 12.
    s.nnEpochsCompleted = Low32(n / 1000);
  }
  return s;
}

// The caller must have checked lstm_network_ and must not hold statistics_memory_mutex_. The value
// n is the caller's snapshot of the sample count.
void CHEEngine::FillLstmStatistics(Statistics& s, std::int64_t n) const {
  s.lstmProcessedSamples = lstm_network_->GetSampleCount();
  s.isTraining = lstm_network_->IsTraining();
  const double accuracy = lstm_network_->GetAccuracy();
  const std::int32_t batches = lstm_network_->GetTrainingBatchCount();
  s.lstmBatchesProcessed = batches;
  s.nnValidationAccuracy = accuracy;
  // An accuracy of zero or less counts as not known yet and gives a loss of 0.5. An accuracy of
  // 0.8 gives a loss of 0.2 and a reconstruction error of 0.1.
  const double loss = accuracy > 0 ? 1.0 - accuracy : 0.5;
  s.lstmTrainingLoss = loss;
  s.lstmReconstructionError = 0.5 * loss;

  // One lock for the whole step: the memory of the previous call is read and
  // replaced as one, whichever thread asks.
  std::lock_guard lock(statistics_memory_mutex_);
  StatisticsMemory& memory = statistics_memory_;
  // The scaled estimate is used only if batches were added since the previous call: a loss of 0.2
  // and a draw of 15 give 0.002 * 1.05 = 0.0021. Otherwise the norm is the change in loss between
  // two calls.
  if (s.isTraining && batches > memory.previous_batches) {
    const double jitter = (static_cast<double>(DrawRandom() % 20) - 10.0) / 100.0;
    s.lstmGradientNorm = loss * 0.001 * 10.0 * (1.0 + jitter);
  } else {
    // A negative previous_loss means there is nothing to compare with, so a tenth of the current
    // loss stands in.
    s.lstmGradientNorm = memory.previous_loss >= 0 ? std::fabs(loss - memory.previous_loss) : loss * 0.1;
  }
  // Replaced only after the branch above has read the old values; stored earlier, the loss change
  // would be zero and no batch would look new.
  memory.previous_loss = loss;
  memory.previous_batches = batches;

  // Decays with the sample count: 0.01 at the start, about 0.0037 at 100,000 samples, and 0.0001
  // from roughly 460,000 on.
  double rate = std::max(0.01 * std::exp(-static_cast<double>(n) / 100000.0), 0.0001);
  if (std::fabs(loss - memory.loss_at_previous_call) < 0.001) {
    // Counts calls in a row whose loss moved by less than 0.001, and halves the rate from the
    // eleventh on. The rate is computed afresh on each call, so the halving does not build up, but
    // it can take the rate below the floor, to 0.00005.
    if (++memory.stagnation > 10) rate *= 0.5;
  } else {
    memory.stagnation = 0;
  }
  memory.loss_at_previous_call = loss;
  s.lstmLearningRate = rate;

  // Countdown to the next training start, by the cadence the pipeline keeps:
  // the first at 120 counted samples, then every 300, 500 or 800.
  const std::int64_t t = last_lstm_training_sample_.load();
  std::int64_t countdown = 0;
  std::int64_t training_at = 120;
  if (n < 100) {
    countdown = 120 - n;
  } else if (s.isTraining) {
    s.samplesUntilNextTraining = 0;
    return;
  } else if (t != 0) {
    // The interval follows the current count, not the count at the last start. With t = 900, a
    // count of 990 aims at 1200, but at 1000 the target moves to 1400 and the countdown jumps from
    // 210 to 400.
    const std::int64_t interval = n < 1000 ? 300 : (n < 5000 ? 500 : 800);
    training_at = t + interval;
    countdown = training_at - n;
    if (countdown < 0) {
      s.samplesUntilNextTraining = 0;
      return;
    }
  } else {
    // No run has started yet. From 120 samples on the countdown stays at 0 until a start is
    // recorded.
    countdown = std::max<std::int64_t>(120 - n, 0);
  }
  s.samplesUntilNextTraining = Low32(countdown);
  // Only the last 49 samples are announced, and a countdown equal to the last one logged is
  // skipped, so repeated calls at the same sample count do not repeat the line.
  if (countdown >= 1 && countdown <= 49 && countdown != memory.last_countdown_logged) {
    std::ostringstream line;
    // A positive countdown with n at 120 or more can only come from the branch where t is set, so
    // training_at holds the real target here.
    if (n >= 120) {
      line << "[CHE] Next LSTM training in " << countdown << " samples (current: " << n
           << ", training at: " << training_at << ")";
    } else {
      line << "[CHE] First LSTM training in " << countdown << " samples (current: " << n << ", training at: 120)";
    }
    BRENMOOR_LOG(CheEngine, Debug, line.str());
    memory.last_countdown_logged = static_cast<std::int32_t>(countdown);
  } else if (countdown > 50) {
    // Forgets the last announced value once the countdown is well away again, so that the next
    // cycle can log the same number.
    memory.last_countdown_logged = -1;
  }
}

CHEEngine::LearningStatus CHEEngine::GetLearningStatus() const {
  LearningStatus status;
  // The clamp keeps the index inside the five-entry phase tables, whatever the counter holds.
  const std::int32_t phase = std::clamp(learning_phase_.load(), 0, 4);
  const double required = kPhaseSampleTargets[phase];
  const double in_phase = static_cast<double>(phase_samples_.load());
  const double correct = feedback_correct_.load();
  const double incorrect = feedback_incorrect_.load();
  status.phase = kPhaseNames[phase];
  status.phaseNumber = phase;
  // A fraction, where GetLearningStages reports percent. It is not capped, so it passes 1.0 if the
  // phase holds more samples than its target.
  status.learningProgress = in_phase / required;
  status.isActive = running_.load();
  // Seconds on the steady clock at the moment of this call; they cannot be read as a calendar
  // time.
  status.lastUpdateTime =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SteadyNow().time_since_epoch()).count();
  status.totalAnomaliesDetected = Low32(anomalies_detected_.load());
  const double feedback = correct + incorrect > 0 ? 0.2 * (correct / (correct + incorrect) - 0.5) : 0.0;
  // Each finished phase adds 0.2, the current one its share of 0.2, and feedback shifts the sum by
  // at most 0.1 either way. Phase 2 at half its target with three of four verdicts correct gives
  // 0.1 + 0.4 + 0.05 = 0.55.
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
    // Counted from 1 here, while phaseNumber in GetLearningStatus counts from 0.
    stage.number = k + 1;
    stage.name = kPhaseNames[k];
    stage.samplesRequired = kPhaseSampleTargets[k];
    if (k < phase) {
      stage.status = "Completed";
      stage.progress = 100.0;
      // A finished stage reports its target, because phase_samples_ is read only for the current
      // phase.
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
  // The five stages weigh the same, however much their sample targets differ.
  result.overallProgress = sum / 5.0;
  return result;
}

// Each vote is filled only if its source exists and has enough data; otherwise it keeps the
// defaults of EnsembleVotes. GetStatistics takes statistics_memory_mutex_ while
// anomaly_memory_mutex_ is held, so other code must not lock the two in the reverse order.
CHEEngine::EnsembleVotes CHEEngine::GetEnsembleVotes() const {
  std::lock_guard lock(anomaly_memory_mutex_);
  EnsembleVotes votes;
  if (lstm_network_) {
    const double samples = GetStatistics().totalSamplesProcessed;
    if (samples > 100) {
      // Rises from 50 to 90 at 10,000 samples. Exactly 5000 samples give 70, which still votes
      // "Learning".
      votes.lstmScore = 50.0 + 40.0 * std::min(samples / 10000.0, 1.0);
      votes.lstmVote = votes.lstmScore > 70 ? "Normal" : "Learning";
    }
  }
  if (auto network = neural_network_.load()) {
    // The network keeps its error sum in millionths.
    const V3::NeuroplasticNetwork::Statistics training = network->GetStatistics();
    const double steps = static_cast<double>(training.train_cycles);
    const double error = static_cast<double>(training.error_sum_micro) / 1'000'000.0;
    // Before the first training step an average error of 0.5 is assumed, giving 50 and the vote
    // "Learning". An error sum of 100 over 500 steps gives 0.2 and so 80.
    votes.neuralScore = std::clamp((1.0 - (steps < 1 ? 0.5 : error / steps)) * 100.0, 0.0, 100.0);
    votes.neuralVote = votes.neuralScore > 50 ? "Normal" : "Learning";
  }
  if (pattern_memory_) {
    const std::size_t temporal = pattern_memory_->GetTemporalPatterns().size();
    if (temporal >= 1) {
      // Ten points per temporal pattern, full at ten. Five patterns make 50 and still vote
      // "Learning"; six vote "Normal".
      votes.patternScore = std::min(10.0 * static_cast<double>(temporal), 100.0);
      votes.patternVote = votes.patternScore > 50 ? "Normal" : "Learning";
    }
  }
  // The statistical vote starts with the third phase, number 2. A false positive rate of 0.25 then
  // scores 75 with "High Variance", while exactly 0.2 is still "Normal".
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
    // Stands for a state that the switch does not list.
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
  // Widened before multiplying, so a large hour count cannot overflow an int.
  result.windowSeconds = static_cast<std::int64_t>(hours) * 3600;
  auto* sqlite = Database::SQLiteManager::GetInstance();
  // Without a database the result carries only the window length; the stage list stays empty.
  if (sqlite == nullptr || !sqlite->IsInitialized()) return result;

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  const std::int64_t since = now - result.windowSeconds;
  // Runs a query whose single placeholder is the start of the window. A failure at any step
  // returns 0, so the caller cannot tell it from a window without rows.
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
    // The condition grows with each round, so a row passes a stage only if it passed all earlier
    // ones too. The column name is joined into the text because SQL parameters can stand only for
    // values; it comes from the fixed table above.
    const std::string passed_sql = processed_sql + " AND " + kColumns[k] + " = 1";
    PipelineStage stage;
    stage.name = kNames[k];
    stage.processed = count(processed_sql);
    stage.passed = count(passed_sql);
    stage.rejected = stage.processed - stage.passed;
    stage.passRate = stage.processed < 1 ? 0.0 : static_cast<double>(stage.passed) / stage.processed * 100.0;
    result.stages.push_back(std::move(stage));
    // What passed this stage is what the next one processes. If 150 of 200 rows pass the first
    // stage and 90 of those the second, the second reports 150 processed, 60 rejected and a pass
    // rate of 60 percent.
    processed_sql = passed_sql;
  }
  result.alertsGenerated = result.stages.back().passed;
  // An empty window counts as fully rejected, which avoids dividing by zero. Ten alerts from 200
  // rows give 95 percent.
  result.rejectionRate = result.totalProcessed < 1
                             ? 100.0
                             : (1.0 - static_cast<double>(result.alertsGenerated) / result.totalProcessed) * 100.0;
  return result;
}

double CHEEngine::GetFeedbackReliability() const {
  const double correct = feedback_correct_.load();
  const double incorrect = feedback_incorrect_.load();
  // No verdicts at all count as full reliability; three correct of four give 0.75.
  return correct + incorrect == 0 ? 1.0 : correct / (correct + incorrect);
}

double CHEEngine::GetMLConfidence() const {
  // The confidence calculator reports 0.0; without one the answer is the same.
  return 0.0;
}

// Coarser than the context vote in GetEnsembleVotes: STREAMING reads "Conferencing" here, and
// states without a case of their own, CRYPTO_MINING and INFECTED among them, read "Working", as do
// a missing detector and a standard exception.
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

// An empty optional means there is no threshold manager, which a caller can tell apart from
// statistics that are all zero.
std::optional<ThresholdStatistics> CHEEngine::GetThresholdStatistics() const {
  if (!threshold_manager_) return std::nullopt;
  return threshold_manager_->GetStatistics();
}

std::optional<FeedbackStatistics> CHEEngine::GetFeedbackStatistics() const {
  if (!feedback_learning_) return std::nullopt;
  return feedback_learning_->GetStatistics();
}

}  // namespace Brenmoor::CHE
