/*
 * Turns one metric reading into the fixed-length input of a neural network, and gives the anomaly
 * threshold of each learning phase. NeuralFeatures takes the scaled value from ScaleMetricValue,
 * adds flags and clock shares, and pads and bounds the whole vector last.
 */
#include "Core/che/che_neural_features.h"

#include <algorithm>
#include <cmath>

namespace Brenmoor::CHE {
namespace {

// NaN and values not above zero count as zero.
double ClampedShare(double value, double limit) {
  const double positive = value > 0 ? value : 0.0;
  // With a limit of 120, a value of 60 gives 0.5 and 150 gives 1.
  return std::min(positive, limit) / limit;
}

}  // namespace

double ScaleMetricValue(const std::string& metric, double value) {
  if (metric == "utilization_percent" || metric == "load_percent") return ClampedShare(value, 100.0);
  if (metric == "temperature") return ClampedShare(value, 120.0);
  if (metric == "read_rate" || metric == "write_rate" || metric == "read_speed" || metric == "write_speed") {
    return ClampedShare(value, 10000.0);
  }
  if (metric == "available_mb" || metric == "used_mb") return ClampedShare(value, 131072.0);

  double scaled;
  if (std::abs(value) > 1000000.0) {
    // 10,000,000 gives about 0.7. The logarithm works on the absolute value, so the sign is put
    // back afterwards.
    scaled = std::log10(std::abs(value) + 1) / 10.0;
    if (value < 0) scaled = -scaled;
  } else {
    scaled = value / 1000.0;
  }
  // NaN fails every comparison and so lands on the lower bound.
  if (!(scaled > -1.0)) return -1.0;
  return std::min(scaled, 1.0);
}

std::vector<double> NeuralFeatures(const std::string& type, const std::string& metric, double value,
                                   LocalClock clock) {
  std::vector<double> features;
  features.reserve(kNeuralFeatureCount);
  features.push_back(ScaleMetricValue(metric, value));
  // A name outside the list leaves its whole block at zero. The order of the names fixes each
  // input's position, so changing it would change what a trained network reads there.
  for (const char* name : {"CPU", "GPU", "Memory", "Disk", "Network"}) features.push_back(type == name ? 1.0 : 0.0);
  for (const char* name : {"utilization_percent", "temperature", "read_rate", "write_rate"}) {
    features.push_back(metric == name ? 1.0 : 0.0);
  }
  features.push_back(clock.hour / 24.0);
  features.push_back(clock.weekday / 7.0);
  // One value, five component flags, four metric flags and two clock shares make 12 entries, so
  // eight zeros follow.
  features.resize(kNeuralFeatureCount, 0.0);
  for (double& feature : features) {
    // std::clamp would let NaN through, hence the finite test before it.
    feature = std::isfinite(feature) ? std::clamp(feature, -1.0, 1.0) : 0.0;
  }
  return features;
}

double PhaseAnomalyThreshold(int phase) {
  if (phase <= 1) return 6.0;
  if (phase == 2) return 4.5;
  if (phase == 3) return 3.0;
  // Computed, not written as 2.4: the stored thresholds were made this way.
  const double base = 3.0;
  // In double arithmetic the product lies a hair above 2.4.
  return base * 0.8;
}

}  // namespace Brenmoor::CHE
