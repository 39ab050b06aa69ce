#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>
#include <optional>
#include <string>

#include "Core/che/che_engine.h"
#include "Core/che/che_statistical_detector.h"
#include "Core/che/failure_predictor.h"

namespace Brenmoor::CHE {

// The reports of the engine's detection layers, built from the values the
// engine looked up for one sample. The engine adds id and time stamp and
// hands them on; everything here is plain computation, so the texts and
// numbers can be checked by hand.

// A value truncated toward zero, as a decimal integer; 0 for NaN, the int64
// limits for values beyond them.
std::string IntegerText(double value);

struct LstmReportInput {
  std::string component_type;
  std::string component_id;
  std::string metric_name;
  double value = 0.0;
  double score = 0.0;  // LSTM score, 0..100
  std::int32_t baseline_count = 0;
  double baseline_mean = 0.0;
  // The process behind "System interrupts"; empty when none was found.
  std::string cause;
  std::int64_t total_samples = 0;
  // Count of the baseline as fetched again for the confidence.
  std::int32_t confidence_count = 0;
};

// Only for 5 < score <= 50; nothing otherwise.
std::optional<CHEEngine::PotentialAnomaly> BuildLstmAnomalyReport(const LstmReportInput& input);

// The early warnings; nothing when the value is outside the detector's band.
std::optional<CHEEngine::PotentialAnomaly> BuildThermalWarning(const std::string& component_type,
                                                               const std::string& component_id, double value,
                                                               const CHEEngine::ComponentBaseline& baseline);
std::optional<CHEEngine::PotentialAnomaly> BuildMemoryWarning(const std::string& component_id, double value,
                                                              const CHEEngine::ComponentBaseline& baseline,
                                                              double cpu_usage);
std::optional<CHEEngine::PotentialAnomaly> BuildStorageWarning(const std::string& component_id,
                                                               const std::string& metric_name, double value,
                                                               const CHEEngine::ComponentBaseline& baseline);
std::optional<CHEEngine::PotentialAnomaly> BuildNetworkWarning(const std::string& component_id,
                                                               const std::string& metric_name, double value,
                                                               const CHEEngine::ComponentBaseline& baseline);

using Finding = CHEEngine::DetectionFinding;
Finding BuildProcessFinding(const std::string& name, const StatisticalAnomalyDetector::DetectionResult& result);
// Nothing for a failure probability of 0.5 or less.
Finding BuildDiskFinding(const std::string& drive, const FailurePrediction& prediction, int power_on_hours,
                         int reallocated_sectors, int pending_sectors);

// The least spread a process's CPU figure is judged with, in percentage
// points. A program's CPU use comes in bursts (a page loads, an index is
// written, a daemon wakes up): one that idles near 0 % has almost no spread
// of its own, and every wake-up would look like a many-sigma event. With
// this floor a program has to move some 15 points beyond its usual figure
// before it looks unusual, and some 19 before it scores in the alert band.
inline constexpr double kProcessCpuSpreadFloor = 5.0;

// A process's CPU figure against the process's own earlier samples (its
// behaviour-signature window, oldest first). Needs 10 earlier samples.
// The spread is taken as at least kProcessCpuSpreadFloor: an idle process
// going from 0.5 to 4 % is no anomaly, a steady 5 % process jumping to 95 %
// is.
StatisticalAnomalyDetector::DetectionResult ScoreAgainstOwnHistory(const std::deque<double>& earlier, double value);

// The least recent level a per-sample figure's sudden change is measured
// against, in the figure's own unit (1 %, 1 MB/s, 1 Mbit/s, 1 C): below it
// the figure has no sudden-change score, only its z-score.
inline constexpr double kSuddenChangeLevelFloor = 1.0;

}  // namespace Brenmoor::CHE
