#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"

namespace Brenmoor::CHE {

// What one periodic analysis hands to the alert side: the alerts go to
// EmitAlert first, then the early warnings to StorePotentialAnomaly.
struct AnalysisFindings {
  std::vector<CHEEngine::AnomalyReport> alerts;
  std::vector<CHEEngine::PotentialAnomaly> warnings;
};

// A fresh anomaly id for each record that needs one.
using AnomalyIdSource = std::function<std::string()>;

// The grading of the periodic analyses by their fixed thresholds; `now` is
// in Unix seconds, `learning_confidence` the learning status's confidence.
AnalysisFindings GradeBottleneck(const BottleneckAnalysis& analysis, double learning_confidence,
                                 const AnomalyIdSource& new_id, std::int64_t now);
AnalysisFindings GradeHealthReport(const SystemHealthReport& report, const AnomalyIdSource& new_id, std::int64_t now);
AnalysisFindings GradeFailurePrediction(const std::string& component, const FailurePrediction& prediction,
                                        const AnomalyIdSource& new_id, std::int64_t now);

}  // namespace Brenmoor::CHE
