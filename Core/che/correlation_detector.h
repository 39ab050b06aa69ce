#pragma once

#include <string>
#include <vector>

#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {

struct CorrelationResult {
  bool correlated = false;
  double confidence = 0.0;
  std::vector<CHEEngine::MetricSignal> significant_signals;
  std::string description;
  std::string recommendation;
};

// Decides whether the signals gathered for one sample agree with each other:
// a single deviating metric is noise more often than not, two or more that
// deviate together are worth a closer look. Holds no state; any thread.
class CorrelationDetector {
 public:
  // A signal counts when its significance is above this, on the scale of a
  // z-score.
  static constexpr double kSignificance = 3.0;

  CorrelationResult AnalyzeCorrelations(const std::vector<CHEEngine::MetricSignal>& signals) const;
};

}  // namespace Brenmoor::CHE
