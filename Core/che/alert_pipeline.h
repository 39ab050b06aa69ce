#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

// One potential anomaly as the pipeline judges it. Texts are compared
// exactly and case-sensitively.
struct PipelineInput {
  std::string anomaly_id;
  std::string component_type;  // "CPU", "GPU", ...
  std::string component_id;
  std::string metric_name;  // "utilization", "usage", "temperature", ...
  double value = 0.0;
  double deviation_percent = 0.0;  // signed, from the learned baseline
  double z_score = 0.0;            // signed
  std::int32_t correlated_signals = 0;
  std::int32_t context_state = 0;  // a SystemState number
  // The caller's own verdict, used when no state rule applies.
  bool normal_for_context = false;
  std::int32_t sustained_seconds = 0;
  std::int32_t models_agreeing = 0;
  std::int32_t models_total = 0;
  double confidence_percent = 0.0;  // 0..100
};

struct StageResult {
  std::int32_t stage = 0;  // 1..7
  bool passed = false;
  std::string reason;
};

struct PipelineResult {
  std::string pipeline_id;  // 16 lowercase hex digits
  std::string anomaly_id;
  std::vector<StageResult> stage_results;  // the stages that ran, in order
  std::int32_t stages_passed = 0;
  bool alert_generated = false;  // all seven stages passed
  bool monitor = false;          // rejected at stage 2, 4, 5, 6 or 7
  bool ignored = false;          // rejected at stage 1 or 3
  // 1 unless a stage failed, so a run that passed everything keeps 1.
  std::int32_t rejection_stage = 1;
  std::string rejection_reason;
  double final_confidence = 0.0;
  std::int32_t processing_time_ms = 0;
};

struct PipelineConfig {
  double min_deviation_percent = 15.0;
  double min_z_score = 1.5;
  std::int32_t min_correlated_signals = 2;
  std::int32_t min_sustained_seconds = 10;
  std::int32_t min_agreeing_models = 2;
  double min_confidence_percent = 50.0;  // before the adjustment by state
  std::int32_t suppression_window_seconds = 300;
};

struct AlertPipelineOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Seed of the pipeline ids; empty: the system's random device.
  std::optional<std::uint32_t> seed;
};

// Decides in seven fixed stages whether a potential anomaly deserves an
// alert, needs monitoring or can be ignored, and records every run as one
// che_alert_pipeline row. The first failing stage ends a run.
class AlertPipeline {
 public:
  explicit AlertPipeline(AlertPipelineOptions options = {});

  AlertPipeline(const AlertPipeline&) = delete;
  AlertPipeline& operator=(const AlertPipeline&) = delete;

  // Called once while the engine initialises, before any run.
  void SetDbHandler(Database::DbOperationsHandler* db_handler);

  // One run; any thread (runs are serialised).
  PipelineResult Process(const PipelineInput& input);

  // Logs the outcome and queues the row; without a database only logs.
  void SavePipelineResult(const PipelineResult& result);

  const PipelineConfig& Config() const { return config_; }

 private:
  StageResult EvaluateDeviation(const PipelineInput& input) const;
  StageResult EvaluateCorrelation(const PipelineInput& input) const;
  StageResult EvaluateContext(const PipelineInput& input) const;
  StageResult EvaluateTemporal(const PipelineInput& input) const;
  StageResult EvaluateEnsemble(const PipelineInput& input) const;
  StageResult EvaluateConfidence(const PipelineInput& input) const;
  // Passing records the alert, so a repeat within the window fails; runs
  // under mutex_.
  StageResult EvaluateGeneration(const PipelineInput& input);

  struct SuppressionEntry {
    std::string key;
    brenmoor::platform::SteadyTime generated_at;
  };

  std::string GeneratePipelineId();
  static std::string MakeSuppressionKey(const std::string& component_type, const std::string& component_id,
                                        const std::string& metric_name);
  static bool IsNormalForContext(const PipelineInput& input);
  std::int64_t AgeInSeconds(brenmoor::platform::SteadyTime since) const;

  const PipelineConfig config_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  Database::DbOperationsHandler* db_handler_ = nullptr;

  // Serialises whole runs: the id generator, the run count and the
  // suppression list.
  std::mutex mutex_;
  std::int32_t runs_total_ = 0;                     // under mutex_
  std::vector<SuppressionEntry> recent_alerts_;     // under mutex_
  std::mt19937 id_generator_;                       // under mutex_
  std::uniform_int_distribution<int> hex_digit_{0, 15};  // under mutex_
};

}  // namespace Brenmoor::CHE
