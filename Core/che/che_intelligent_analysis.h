#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/che_decision_records.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/state_metrics.h"

namespace Brenmoor::CHE {

// Which resource limits the machine, and how badly once the usage context
// is taken into account.
struct BottleneckAnalysis {
  std::int32_t bottleneck_type = 0;  // 0 none, 1 CPU, 2 memory, 3 GPU, 4 disk, 5 network
  std::string component = "None";
  double severity = 0.0;  // 0..100
  double cpu_impact = 0.0;
  double memory_impact = 0.0;
  double gpu_impact = 0.0;
  double disk_impact = 0.0;     // 50 under disk pressure, else 10
  double network_impact = 0.0;  // 30 under network load, else 5
  std::vector<std::string> contributing_factors;
  std::string recommendation;
};

// Per-component and overall health, 100 = healthy. No value is clamped:
// high temperatures can drive a component below 0.
struct SystemHealthReport {
  double overall_health = 0.0;
  std::int32_t system_status = 0;  // 0..4, higher is worse
  double cpu_health = 0.0;
  double memory_health = 0.0;
  double gpu_health = 0.0;
  double storage_health = 0.0;
  double network_health = 0.0;
  double thermal_health = 0.0;
  double degradation_rate = 0.0;
  std::vector<std::string> critical_components;
  std::vector<std::string> degrading_components;
  std::vector<std::string> recommendations;
};

// "IDLE" .. "INFECTED" for 0..7, "UNKNOWN" for anything else.
std::string SystemStateName(std::int32_t state);

// The engine's bottleneck analyzer: asks the process-wide engine.
class BottleneckAnalyzer {
 public:
  BottleneckAnalysis Analyze(const StateMetrics& metrics);
};

// The engine's degradation scorer: asks the process-wide engine for its
// health report.
class DegradationScorer {
 public:
  SystemHealthReport Analyze(const StateMetrics& metrics);
};

// Texts of the bottleneck analysis are kept to 255 bytes: a longer one is
// cut to 252 and ends in "...".
std::string LimitAnalysisText(std::string text);

// The proposals the analyses hand to the decision manager, made apart from
// the analyses so that what they carry can be checked on its own.
// `severity` is the bottleneck's severity before any context adjustment,
// `confidence` the learning confidence (clamped here), `created_at` in ticks.
ProposedEvent MakeBottleneckProposal(const BottleneckAnalysis& analysis, double confidence, std::int64_t created_at);
ProposedEvent MakeFailureRiskProposal(const FailurePrediction& prediction, std::int64_t created_at);

// The reports' JSON texts. Every text is escaped and every number that is
// not finite is written as 0, so a reader's parser always accepts them.
// `learning_confidence` is the learning status's confidence.
std::string BottlenecksJson(const BottleneckAnalysis& analysis, double learning_confidence);
std::string DegradationJson(const SystemHealthReport& report);
// One prediction per asked component type, in order; those at 0.1 or less
// are left out.
std::string PredictionsJson(const std::vector<std::pair<std::string, FailurePrediction>>& predictions);
// A number as a default-formatted stream writes it (six significant
// digits), 0 when it is not finite.
std::string JsonNumber(double value);

}  // namespace Brenmoor::CHE
