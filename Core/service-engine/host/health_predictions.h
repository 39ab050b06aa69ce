#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/prediction_enhancer.h"
#include "telemetry.pb.h"

namespace Brenmoor {

// What the health-predictions document is written from; the predictions
// are fetched only when the engine is no longer getting ready.
struct HealthPredictionInputs {
  brenmoor::HardwareInventory inventory;
  bool initializing = false;
  int secondsUntilReady = 0;
  Bridge::LearningStageInfo stage;
  std::function<std::vector<Bridge::PredictionEnhancer::PredictiveAlert>()> predictions;
};

// The document of /api/health-predictions.
std::string BuildHealthPredictionsJson(const HealthPredictionInputs& inputs);

// "Good", "Monitoring", "Warning" or "Critical" from the weighted failure
// probabilities; "Checking" (getting ready) or "Good" without predictions.
std::string HealthVerdict(const std::vector<Bridge::PredictionEnhancer::PredictiveAlert>& predictions,
                          bool initializing);

}  // namespace Brenmoor
