#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Brenmoor::CHE {

// Scores a value against a per-metric baseline of its own. Nothing in the
// engine fills that table yet, so every value is "normal" until it is fed.
class StatisticalAnomalyDetector {
 public:
  struct DetectionResult {
    double score = 0.0;
    std::string type = "normal";
    std::string description = "Value within normal range";
    std::vector<std::string> evidence;
  };

  struct Baseline {
    std::deque<double> recentValues;
    double mean = 0.0;
    double stdDev = 0.0;
  };

  StatisticalAnomalyDetector() = default;
  StatisticalAnomalyDetector(double sensitivity, double zThreshold);

  DetectionResult Detect(const std::string& key, double value);

  // The scoring of one value against one baseline; an entry with fewer than
  // 10 recent values scores "normal".
  static DetectionResult Score(const Baseline& baseline, double value, double sensitivity, double zThreshold);

 private:
  std::mutex lock_;
  std::map<std::string, Baseline> baselines_;  // under lock_
  const double sensitivity_ = 1.0;
  const double zThreshold_ = 3.0;
};

}  // namespace Brenmoor::CHE
