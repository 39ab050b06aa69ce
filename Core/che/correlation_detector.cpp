/*
 * Turns one batch of metric signals into a verdict by counting how many exceed the significance
 * limit. Strong signals are copied into the result first and the later tests read that list, so
 * weak ones cannot influence the wording. Three or more give a confident verdict, refined by which
 * metrics are among them; two give a moderate one.
 */
#include "Core/che/correlation_detector.h"

#include <algorithm>

namespace Brenmoor::CHE {

CorrelationResult CorrelationDetector::AnalyzeCorrelations(const std::vector<CHEEngine::MetricSignal>& signals) const {
  CorrelationResult result;
  if (signals.size() < 2) return result;
  for (const CHEEngine::MetricSignal& signal : signals) {
    // A lone strong signal is still returned in this list, though correlated stays false.
    if (signal.significance > kSignificance) result.significant_signals.push_back(signal);
  }
  const std::vector<CHEEngine::MetricSignal>& significant = result.significant_signals;
  const std::size_t k = significant.size();
  if (k > 2) {
    result.correlated = true;
    result.confidence = 0.9;
    result.description = "Multiple correlated anomalies detected";
    result.recommendation = "Investigate system behavior";
    auto any = [&significant](auto predicate) { return std::any_of(significant.begin(), significant.end(), predicate); };
    const bool cpu_load =
        any([](const CHEEngine::MetricSignal& s) { return s.source == "CPU" && s.metric == "utilization"; });
    const bool temperature = any([](const CHEEngine::MetricSignal& s) { return s.metric == "temperature"; });
    const bool memory_use =
        any([](const CHEEngine::MetricSignal& s) { return s.source == "Memory" && s.metric == "usage"; });
    if (cpu_load && temperature) {
      result.description = "Thermal throttling detected";
      result.recommendation = "Check cooling system";
      result.confidence = 0.95;
    }
    // Requiring no CPU load keeps this from overwriting the thermal verdict above, which needs
    // that load.
    if (memory_use && !cpu_load) {
      result.description = "Possible memory leak";
      result.recommendation = "Check application memory usage";
      result.confidence = 0.85;
    }
  } else if (k == 2) {
    result.correlated = true;
    result.confidence = 0.6;
    result.description = "Moderate anomaly detected";
    result.recommendation = "Monitor system";
  }
  return result;
}

}  // namespace Brenmoor::CHE
