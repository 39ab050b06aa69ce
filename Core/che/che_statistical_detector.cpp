#include "Core/che/che_statistical_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace Brenmoor::CHE {

StatisticalAnomalyDetector::StatisticalAnomalyDetector(double sensitivity, double zThreshold)
    : sensitivity_(sensitivity), zThreshold_(zThreshold) {}

StatisticalAnomalyDetector::DetectionResult StatisticalAnomalyDetector::Detect(const std::string& key, double value) {
  std::lock_guard hold(lock_);
  auto found = baselines_.find(key);
  if (found == baselines_.end()) return DetectionResult{};
  return Score(found->second, value, sensitivity_, zThreshold_);
}

StatisticalAnomalyDetector::DetectionResult StatisticalAnomalyDetector::Score(const Baseline& baseline, double value,
                                                                              double sensitivity, double zThreshold) {
  DetectionResult result;
  const std::size_t count = baseline.recentValues.size();
  if (count < 10) return result;

  if (baseline.stdDev > 0) {
    const double z = std::abs(value - baseline.mean) / baseline.stdDev;
    if (z > zThreshold) {
      result.score = std::min(1.0, z / 5.0 * sensitivity);
      result.type = "statistical";
      result.description = "Value significantly deviates from baseline";
      result.evidence.push_back("Z-score: " + std::to_string(z));
      result.evidence.push_back("Threshold: " + std::to_string(zThreshold));
    }
  }

  if (count > 1) {
    const std::size_t window = std::min<std::size_t>(count, 5);
    double sum = 0.0;
    for (std::size_t i = count - window; i < count; ++i) sum += baseline.recentValues[i];
    const double m = sum / static_cast<double>(window);
    const double change = std::abs(value - m) / (std::abs(m) + 0.000001);
    if (change > 0.5) {
      result.score = std::max(result.score, change);
      result.type = "sudden_change";
      result.description = "Sudden change detected";
      char text[64];
      std::snprintf(text, sizeof(text), "%f", change * 100);
      result.evidence.push_back("Change rate: " + std::string(text) + "%");
    }
  }
  return result;
}

}  // namespace Brenmoor::CHE
