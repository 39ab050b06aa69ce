// The learning phases: the advance from one phase to the next and the
// status dashboard the worker writes to the log.

#include <sstream>

#include "Core/che/che_engine.h"
#include "Core/che/lstm_network.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

const char* ActiveText(bool active) { return active ? "??? Active" : "??? Inactive"; }

}  // namespace

// Writes the dashboard when its cadence is due, then advances the phase by at most one step per
// call. The dashboard comes first, so on a call that does both it still shows the phase being
// left.
void CHEEngine::UpdateLearningPhase() {
  const std::int64_t total = total_samples_.load();
  // Called after every item: the counter stays on a multiple of 100 for a
  // whole batch, and the dashboard belongs to the counter value, not the item.
  if (dashboard_cadence_.Due(total)) {
    dashboard_cadence_.Ran(total);
    LogDashboard();
  }

  const std::int32_t phase = learning_phase_.load();
  // Phase 4 is the last: the bound stops the advance there and keeps the incremented value a valid
  // index into the names and targets below.
  if (phase < 4 && phase_samples_.load() >= kPhaseSampleTargets[phase]) {
    const std::int32_t next = ++learning_phase_;
    // The new phase counts from zero; samples beyond the old target are not carried over. If a
    // restore leaves phase 0 with 30 samples more than its target, the first call moves to phase 1
    // and those 30 count only in the total.
    phase_samples_.store(0);
    const std::string rule(156, '?');
    LogDebug("\n" + rule);
    LogDebug("???  CHE PHASE ADVANCEMENT: Phase " + std::to_string(next - 1) + " ??? Phase " + std::to_string(next));
    LogDebug(std::string("???  NEW PHASE: ") + kPhaseNames[next]);
    LogDebug(rule);
    LogDebug("[CHE PHASE] Next phase requires " + std::to_string(kPhaseSampleTargets[next]) +
             " samples (total so far: " + std::to_string(total_samples_.load()) + ")");
  }
}

// Status and statistics are fetched once up front, while the counters are loaded as their lines
// are written, so the figures need not belong to one instant.
void CHEEngine::LogDashboard() {
  const std::string rule(186, '?');
  LogDebug("\n" + rule);
  LogDebug("???            CHE AI SYSTEM METRICS DASHBOARD                  ???");
  LogDebug(rule);
  const LearningStatus status = GetLearningStatus();
  const Statistics statistics = GetStatistics();
  // Streams parts of mixed types into one string and logs it with a single call, so each dashboard
  // line stays whole in the log.
  const auto line = [](auto&&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    LogDebug(text.str());
  };
  line("??? GENERAL STATUS:");
  line("???   Phase: ", status.phase, " (", learning_phase_.load(), "/4)");
  // The status holds fractions, scaled here for display: 0.25 is written as 25%.
  line("???   Progress: ", status.learningProgress * 100, "%");
  line("???   Samples: ", total_samples_.load(), " total, ", phase_samples_.load(), " in phase");
  line("???   Confidence: ", status.confidenceScore * 100, "%");
  line("???");
  line("??? AI COMPONENTS:");
  line("???   LSTM: ", ActiveText(lstm_network_ != nullptr));
  line("???   Neural Network: ", ActiveText(neural_network_.load() != nullptr));
  line("???   Anomaly Detector: ", ActiveText(statistical_detector_ != nullptr));
  line("???   Pattern Memory: ", ActiveText(pattern_memory_ != nullptr));
  line("???");
  line("??? DETECTION METRICS:");
  line("???   Anomalies Found: ", anomalies_detected_.load());
  line("???   Patterns Learned: ", statistics.totalPatternsLearned);
  line("???   Behavioral Signatures: ", statistics.totalBehavioralSignatures);
  line("???   False Positive Rate: ", statistics.falsePositiveRate * 100, "%");
  // The accessors below need a network, so this section is dropped when there is none; the
  // component list above then shows the LSTM as inactive.
  if (lstm_network_) {
    line("???");
    line("??? LSTM STATUS:");
    line("???   Training: ", lstm_network_->IsTraining() ? "Active" : "Idle");
    line("???   Samples Processed: ", lstm_network_->GetSampleCount());
    line("???   Model Accuracy: ", lstm_network_->GetAccuracy() * 100, "%");
    line("???   Has Trained Model: ", lstm_network_->HasTrainedModel() ? "Yes" : "No");
  }
  // Loaded once into a local, so the null test and the print use the same network even if the
  // member is replaced meanwhile. The section needs a dashboard that falls on a multiple of 500: a
  // total of 1500 qualifies, 1600 does not.
  if (auto network = neural_network_.load(); network && total_samples_.load() % 500 == 0) {
    LogDebug(rule);
    LogDebug("???                  NEURAL EVOLUTION STATUS                     ???");
    LogDebug(rule);
    if (neural_expansion_enabled_) network->PrintEvolutionStats();
  }
  LogDebug(rule);
}

}  // namespace Brenmoor::CHE
