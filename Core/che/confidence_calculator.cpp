/*
 * Blends five model confidences into one score and words it. Calculate cleans the inputs, weighs
 * and clamps them, then derives the alert, the level and the sentence from that same clamped
 * score. The level depends on the score alone, while the sentence also depends on how many models
 * spoke up.
 */
#include "Core/che/confidence_calculator.h"

#include <cmath>

namespace Brenmoor::CHE {

namespace {

// A model that reports no finite figure has said nothing; an infinity would
// otherwise clamp the score to 100 and a NaN poison it.
double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

const char* LevelOf(double score) {
  if (score >= 90.0) return "Very High";
  if (score >= 75.0) return "High";
  if (score >= 50.0) return "Medium";
  if (score >= 25.0) return "Low";
  return "Very Low";
}

// A high score backed by few models gets a milder sentence than its level.
const char* DescriptionOf(double score, std::int32_t signals) {
  // The tests run from strict to mild, and a score with too few signals falls through to the next:
  // 92 from two signals ends at "Potential issue detected", though its level is "Very High".
  if (score >= 90.0 && signals >= 4) return "Critical issue detected. Immediate action recommended.";
  if (score >= 75.0 && signals >= 3) return "Significant anomaly detected. Investigation recommended.";
  if (score >= 50.0 && signals >= 2) return "Potential issue detected. Monitor closely.";
  if (score >= 25.0) return "Minor deviation detected. Continue monitoring.";
  return "System operating normally.";
}

}  // namespace

// Dividing by the sum keeps the score on the scale of its inputs if the weights are edited: five
// signals of 80 still give 80.
ConfidenceCalculator::ConfidenceCalculator() : weights{0.25, 0.20, 0.20, 0.15, 0.20} {
  double sum = 0.0;
  for (double weight : weights) sum += weight;
  if (sum > 0.0) {
    for (double& weight : weights) weight /= sum;
  }
}

ConfidenceResult ConfidenceCalculator::Calculate(const ConfidenceSignals& signals) {
  std::lock_guard lock(mutex_);
  ConfidenceResult result;
  result.signals.lstm_confidence = Finite(signals.lstm_confidence);
  result.signals.neural_confidence = Finite(signals.neural_confidence);
  result.signals.pattern_confidence = Finite(signals.pattern_confidence);
  result.signals.statistical_confidence = Finite(signals.statistical_confidence);
  result.signals.context_confidence = Finite(signals.context_confidence);
  // The order must match that of the weights, which are paired with these values by index alone.
  const std::array<double, 5> values = {result.signals.lstm_confidence, result.signals.neural_confidence,
                                        result.signals.pattern_confidence, result.signals.statistical_confidence,
                                        result.signals.context_confidence};
  double score = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) score += weights[i] * values[i];
  // Written as a negation so that a NaN would end at 0 as well.
  if (!(score > 0.0)) score = 0.0;
  if (score > 100.0) score = 100.0;
  result.score = score;
  // A negative signal lowers the score but is not counted.
  for (double value : values) {
    if (value > 0.0) ++result.signal_count;
  }
  // Signals of 90, 80, 80, 0 and 70 give 22.5 + 16 + 16 + 0 + 14 = 68.5: four signals, "Medium",
  // no alert. With signals up to 100, three models reach at most 65, so an alert takes at least
  // four.
  result.alert = score >= alert_threshold;
  result.level = LevelOf(score);
  result.description = DescriptionOf(score, result.signal_count);
  return result;
}

ConfidenceStatistics ConfidenceCalculator::GetStatistics() {
  std::lock_guard lock(mutex_);
  return ConfidenceStatistics{0.0, alert_threshold};
}

}  // namespace Brenmoor::CHE
