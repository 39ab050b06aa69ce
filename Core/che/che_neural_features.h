#pragma once

#include <string>
#include <vector>

#include "Core/che/che_time_context.h"

namespace Brenmoor::CHE {

inline constexpr int kNeuralFeatureCount = 20;

// The value of one metric scaled into -1..1 by what the metric measures.
double ScaleMetricValue(const std::string& metricName, double value);

// The evolving network's 20 inputs for one metric item at a local time:
// scaled value, component and metric one-hots, hour and weekday, zeros.
// Every element is finite and within -1..1.
std::vector<double> NeuralFeatures(const std::string& componentType, const std::string& metricName, double value,
                                   LocalClock clock);

// The anomaly threshold of a learning phase: scores above it count.
double PhaseAnomalyThreshold(int phase);

}  // namespace Brenmoor::CHE
