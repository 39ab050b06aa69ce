/*
 * Scores one drive from its SMART values. A health figure starts at 1 and is multiplied down by
 * each problem found, then combined with an age curve into a failure probability. Counts over a
 * limit lift that probability to a floor. The time estimate, the flags and the advice are worked
 * out after the floors, because they compare the final value with fixed steps.
 */
#include "Core/che/failure_predictor.h"

#include <algorithm>
#include <cmath>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

void LogInfo(const std::string& message) {
  Logging::Logger::GetInstance().Log(Logging::LogComponent::CheEngine, Logging::LogLevel::Info, message);
}

// A factor outside 0..1 would let two bad findings multiply into a healthier
// drive than one (two negative factors make a positive product).
double Unit(double value) { return std::clamp(value, 0.0, 1.0); }

constexpr double kTenYearsHours = 87600.0;

}  // namespace

FailurePredictor::FailurePredictor(CHEEngine* engine)
    : engine_(engine),
      reallocated_warning_(5),
      reallocated_critical_(50),
      pending_critical_(10),
      uncorrectable_critical_(5),
      temperature_warning_(50),
      ssd_life_critical_(5),
      weibull_shape_(1.5),
      weibull_scale_(50000.0),
      critical_probability_(0.9) {}

double FailurePredictor::AgeFailureRate(double age, double expected_life) {
  const double x = age / expected_life;
  if (x < 0.05) return 0.1 * (1.0 - x / 0.05);
  if (x < 0.8) return 0.02;
  const double y = (x - 0.8) / 0.2;
  return 0.8 * y * y + 0.02;
}

std::int32_t FailurePredictor::EstimateHoursToFailure(double health, double daily_rate) {
  // The negated comparisons also catch NaN, which would slip through a plain "<= 0" test. Unusable
  // input yields 30 days.
  if (!(daily_rate > 0.0) || !(health > 0.0) || health > 1.0) return 720;
  // Counts the days until health has dropped to 0.1. Health 0.6 at 0.1 a day gives 5 days, so 120
  // hours. Health at or below 0.1 gives 0 days, raised to 0.04, which truncates to 0 hours and is
  // clamped to 1.
  double days = std::max(std::min(health, 1.0) - 0.1, 0.0) / std::clamp(daily_rate, 0.001, 0.5);
  days = std::min(std::max(days, 0.04), 730.0);
  const auto hours = static_cast<std::int32_t>(days * 24.0);
  return std::clamp<std::int32_t>(hours, 1, 17520);
}

FailurePrediction FailurePredictor::PredictDiskFailure(const SMARTData& smart, const std::string& drive) const {
  FailurePrediction prediction;
  prediction.component_id = smart.model.empty() ? drive : drive + " (" + smart.model + ")";
  prediction.failure_probability = 0.0;
  prediction.confidence = 0.8;

  double health = 1.0;
  // Each count has its own scale: 20 reallocated sectors leave 0.8 of the health, 10 pending
  // sectors another 0.8, together 0.64.
  if (smart.reallocated_sectors > 0) health = Unit(1.0 - smart.reallocated_sectors / 100.0);
  if (smart.pending_sectors > 0) health = Unit(health * Unit(1.0 - smart.pending_sectors / 50.0));
  if (smart.uncorrectable_errors > 0) health = Unit(health * Unit(1.0 - smart.uncorrectable_errors / 10.0));
  // Zero means not reported, so it must not be multiplied in as a fully worn drive.
  if (smart.ssd_life_left > 0) health = Unit(health * Unit(smart.ssd_life_left / 100.0));
  if (smart.temperature > temperature_warning_) {
    // The 50 matches temperature_warning_, so the factor starts just under 1 and falls smoothly;
    // 56 degrees gives 0.7, and from 60 up it stays at 0.5. Change both together.
    health = Unit(health * std::max(1.0 - (smart.temperature - 50) / 20.0, 0.5));
  }
  if (smart.power_on_hours > 0) {
    health = Unit(health * Unit(1.0 - 0.3 * AgeFailureRate(smart.power_on_hours, kTenYearsHours)));
  }
  health = Unit(health);

  LogInfo("[CHE DEBUG] Disk " + drive + " SMART values:");
  LogInfo("  - Reallocated sectors: " + std::to_string(smart.reallocated_sectors) +
          " (critical threshold: " + std::to_string(reallocated_critical_) + ")");
  LogInfo("  - Pending sectors: " + std::to_string(smart.pending_sectors) + " (critical threshold: " +
          std::to_string(pending_critical_) + ")");
  LogInfo("  - Uncorrectable errors: " + std::to_string(smart.uncorrectable_errors) + " (critical threshold: " +
          std::to_string(uncorrectable_critical_) + ")");
  LogInfo("  - Temperature: " + std::to_string(smart.temperature) + "C");
  LogInfo("  - Power on hours: " + std::to_string(smart.power_on_hours));
  LogInfo("  - SSD life left: " + std::to_string(smart.ssd_life_left) + "%");

  bool critical = false;
  if (smart.reallocated_sectors > reallocated_critical_) {
    prediction.risk_factors.push_back("Critical reallocated sectors count: " +
                                      std::to_string(smart.reallocated_sectors));
    critical = true;
    LogInfo("[CHE DEBUG] CRITICAL: Reallocated sectors exceed threshold!");
  }
  if (smart.pending_sectors > pending_critical_) {
    prediction.risk_factors.push_back("Critical pending sectors: " + std::to_string(smart.pending_sectors));
    critical = true;
    LogInfo("[CHE DEBUG] CRITICAL: Pending sectors exceed threshold!");
  }
  if (smart.uncorrectable_errors > uncorrectable_critical_) {
    prediction.risk_factors.push_back("Critical uncorrectable errors: " +
                                      std::to_string(smart.uncorrectable_errors));
    critical = true;
    LogInfo("[CHE DEBUG] CRITICAL: Uncorrectable errors exceed threshold!");
  }
  if (smart.ssd_life_left > 0 && smart.ssd_life_left < ssd_life_critical_) {
    prediction.risk_factors.push_back("SSD life critically low: " + std::to_string(smart.ssd_life_left) + "%");
    critical = true;
  }

  double age_term = 0.0;
  if (smart.power_on_hours > 0) {
    // Share of drives expected to have failed by this age on a Weibull curve: at 50000 hours it is
    // 1 - 1/e, about 0.63. With no hours reported the term stays 0, and then the floors below
    // alone can raise the probability.
    age_term = std::min(1.0 - std::exp(-std::pow(smart.power_on_hours / weibull_scale_, weibull_shape_)), 1.0);
  }
  // (2 - H) reaches 2 for a dead drive; a probability above 1 is kept out of
  // what callers see. Every threshold below is under 1, so no outcome moves.
  prediction.failure_probability = Unit((2.0 - health) * age_term);

  if (critical) {
    prediction.failure_probability = std::max(prediction.failure_probability, 0.7);
    // The first match names the failure, so reallocated sectors win over the others. The final
    // branch can only be SSD wear, the one remaining condition that sets critical.
    if (smart.reallocated_sectors > reallocated_critical_) {
      prediction.failure_mode = "Bad sectors are increasing - mechanical failure likely";
    } else if (smart.pending_sectors > pending_critical_) {
      prediction.failure_mode = "Pending sectors indicate potential data loss";
    } else if (smart.uncorrectable_errors > uncorrectable_critical_) {
      prediction.failure_mode = "Uncorrectable errors - immediate backup required";
    } else {
      prediction.failure_mode = "SSD wear level critical - replacement needed";
    }
  }

  // A drive over the critical limit passes this test too; the check for an empty mode keeps its
  // more serious text.
  if (smart.reallocated_sectors > reallocated_warning_) {
    prediction.warning_factors.push_back("Elevated reallocated sectors");
    prediction.failure_probability = std::max(prediction.failure_probability, 0.3);
    if (prediction.failure_mode.empty()) prediction.failure_mode = "Early signs of sector degradation";
  }
  if (smart.temperature > temperature_warning_) {
    prediction.warning_factors.push_back("High operating temperature");
    if (prediction.failure_mode.empty()) prediction.failure_mode = "Temperature-related stress detected";
  }
  if (prediction.failure_mode.empty() && prediction.failure_probability > 0.3) {
    prediction.failure_mode = "Disk health declining based on SMART metrics";
  }

  if (prediction.failure_probability > 0.5) {
    // Each reallocated sector adds 0.002 of daily loss, so 20 give 0.04 and 50 or more the cap of
    // 0.1. Without any, 0.01 keeps the rate positive, as the estimate needs.
    prediction.degradation_rate =
        smart.reallocated_sectors <= 0 ? 0.01 : std::min(smart.reallocated_sectors * 0.002, 0.1);
    // Raising health to 0.1 matters for a dead drive: a health of 0 would take the 720-hour
    // fallback, while 0.1 gives one hour and so marks the failure as imminent.
    prediction.time_to_failure_hours = EstimateHoursToFailure(std::max(health, 0.1), prediction.degradation_rate);
    if (prediction.time_to_failure_hours < 24) {
      prediction.failure_imminent = true;
      prediction.requires_attention = true;
    }
  }

  // Rests on the probability alone; the local critical flag guarantees 0.7, not the 0.9 compared
  // here.
  prediction.is_critical = prediction.failure_probability > critical_probability_;

  if (prediction.failure_probability > 0.3) {
    prediction.recommendation = "Backup critical data immediately";
    prediction.recommended_actions.push_back("Run full disk diagnostics");
    prediction.recommended_actions.push_back("Check disk cables and connections");
    if (prediction.failure_probability > 0.7) {
      prediction.recommended_actions.push_back("Replace drive as soon as possible");
    }
  }
  return prediction;
}

}  // namespace Brenmoor::CHE
