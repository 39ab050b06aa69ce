#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brenmoor::CHE {

class CHEEngine;
struct StateMetrics;

// The SMART values of one drive as the engine hands them over. A count of 0
// or less counts as none; an SSD life of 0 or less means not reported.
struct SMARTData {
  std::int32_t reallocated_sectors = 0;
  std::int32_t pending_sectors = 0;
  std::int32_t uncorrectable_errors = 0;
  std::int32_t crc_errors = 0;
  std::int32_t power_on_hours = 0;
  std::int32_t power_cycles = 0;
  std::int32_t temperature = 0;
  std::int32_t ssd_life_left = 0;
  std::string model;
};

struct FailurePrediction {
  std::string component_id;
  // 0..1.
  double failure_probability = 0.0;
  std::int32_t time_to_failure_hours = 8760;
  std::string failure_mode;
  double confidence = 0.0;
  bool failure_imminent = false;
  bool is_critical = false;
  bool requires_attention = false;
  std::vector<std::string> risk_factors;
  std::vector<std::string> warning_factors;
  std::string recommendation;
  std::vector<std::string> recommended_actions;
  // Health lost per day behind the time estimate; 0 when none was worked out.
  double degradation_rate = 0.0;
};

// Turns one drive's SMART values into a failure prediction. Holds only
// constants, so any thread may call it without a lock.
class FailurePredictor {
 public:
  // `engine` is the engine that owns the predictor; the process-wide one
  // when null.
  explicit FailurePredictor(CHEEngine* engine = nullptr);

  FailurePrediction PredictDiskFailure(const SMARTData& smart, const std::string& drive) const;
  // The failure risk of "CPU", "Memory", "GPU" or "Disk" from the live
  // metrics: the engine's own assessment, which knows the machine's state
  // and learned baselines.
  FailurePrediction PredictComponentFailure(const StateMetrics& metrics, const std::string& component) const;

  // Bathtub curve of the failure rate over a part's life.
  static double AgeFailureRate(double age, double expected_life);
  static std::int32_t EstimateHoursToFailure(double health, double daily_rate);

 private:
  CHEEngine* engine_;
  std::int32_t reallocated_warning_;
  std::int32_t reallocated_critical_;
  std::int32_t pending_critical_;
  std::int32_t uncorrectable_critical_;
  std::int32_t temperature_warning_;
  std::int32_t ssd_life_critical_;
  double weibull_shape_;
  double weibull_scale_;
  double critical_probability_;
};

}  // namespace Brenmoor::CHE
