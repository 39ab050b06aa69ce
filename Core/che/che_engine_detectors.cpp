// The per-sample services of the detectors: phase thresholds, anomaly ids
// and the evolving network's inputs.

#include "Core/che/che_anomaly_id.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_neural_features.h"
#include "Core/che/che_time_context.h"

namespace Brenmoor::CHE {

double CHEEngine::GetPhaseAnomalyThreshold(const std::string& /*component_type*/, int phase) const {
  return PhaseAnomalyThreshold(phase);
}

std::string CHEEngine::GenerateAnomalyId() { return FormatAnomalyId(DrawRandom()); }

std::vector<double> CHEEngine::ExtractNeuralFeatures(const TelemetryData& sample) const {
  return NeuralFeatures(sample.component_type, sample.metric_name, sample.value, LocalClockAt(runtime_->SystemNow()));
}

}  // namespace Brenmoor::CHE
