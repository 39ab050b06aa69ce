/*
 * Runs a reading through seven checks in fixed order and stops at the first that fails, so a
 * result holds outcomes only up to the rejecting stage. The first six checks compare the input
 * with configured limits and change nothing; the last compares it with recently raised alerts and
 * records a new one. Process holds the mutex for the whole run, which keeps the alert list, run
 * counter and id generator consistent. Each finished result is then handed to the database writer
 * as a queued job, so the caller does not wait for the insert.
 */
#include "Core/che/alert_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

// Stage 7 is also the one whose pass raises the alert, and the insert loops up to this number, so
// a new stage also needs a column and a parameter.
constexpr std::int32_t kStageCount = 7;

// The format must consume exactly one double. snprintf cuts the text at 63 characters, so a huge
// figure printed with "%f" is shortened rather than overrunning the buffer.
std::string Printf(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A figure truncated toward zero for a reason text. Printed from the
// truncated double, not cast to an integer: a NaN or a figure beyond the
// integer range must still give a text, never undefined behaviour.
std::string WholeText(double value) { return Printf("%.0f", std::trunc(value) + 0.0); }

// A given seed makes the sequence of pipeline ids repeatable; without one, each pipeline starts
// from a random value.
std::uint32_t SeedOf(const AlertPipelineOptions& options) {
  if (options.seed) return *options.seed;
  return std::random_device{}();
}

// The order must match the numbers tested in IsNormalForContext and EvaluateConfidence, where 0 is
// idle, 2 gaming and 4 compiling. The range check comes before the array is indexed.
const char* ContextName(std::int32_t state) {
  static constexpr const char* kNames[] = {"IDLE", "WORKING", "GAMING", "STREAMING", "COMPILING", "MAINTENANCE"};
  return state >= 0 && state <= 5 ? kNames[state] : "UNKNOWN";
}

// False means either that the stage failed or that the run ended before reaching it.
bool PassedStage(const PipelineResult& result, std::int32_t stage) {
  for (const StageResult& s : result.stage_results) {
    if (s.stage == stage) return s.passed;
  }
  return false;
}

}  // namespace

AlertPipeline::AlertPipeline(AlertPipelineOptions options)
    : runtime_(options.runtime ? options.runtime : brenmoor::platform::SystemRuntime()),
      id_generator_(SeedOf(options)) {}

// Queued inserts capture this pointer, so the handler must outlive them.
void AlertPipeline::SetDbHandler(Database::DbOperationsHandler* db_handler) { db_handler_ = db_handler; }

// Part seconds are dropped: an age of 59.9 s counts as 59.
std::int64_t AlertPipeline::AgeInSeconds(brenmoor::platform::SteadyTime since) const {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime_->SteadyNow() - since).count();
}

PipelineResult AlertPipeline::Process(const PipelineInput& input) {
  std::lock_guard lock(mutex_);
  const auto start = runtime_->SteadyNow();

  PipelineResult result;
  result.pipeline_id = GeneratePipelineId();
  result.anomaly_id = input.anomaly_id;

  bool generation_ran = false;
  // A run rejected at stage 4 ends with four stage results, stages_passed 3 and rejection_stage 4.
  for (std::int32_t stage = 1; stage <= kStageCount; ++stage) {
    StageResult outcome;
    switch (stage) {
      case 1: outcome = EvaluateDeviation(input); break;
      case 2: outcome = EvaluateCorrelation(input); break;
      case 3: outcome = EvaluateContext(input); break;
      case 4: outcome = EvaluateTemporal(input); break;
      case 5: outcome = EvaluateEnsemble(input); break;
      case 6: outcome = EvaluateConfidence(input); break;
      default:
        outcome = EvaluateGeneration(input);
        generation_ran = true;
        break;
    }
    result.stage_results.push_back(outcome);
    if (outcome.passed) {
      ++result.stages_passed;
      if (stage == kStageCount) result.alert_generated = true;
      continue;
    }
    result.rejection_stage = stage;
    result.rejection_reason = outcome.reason;
    // Too small a deviation or behaviour normal for the context is ignored. Any other rejection,
    // including a suppressed repeat at stage 7, is marked for monitoring.
    if (stage == 1 || stage == 3) {
      result.ignored = true;
    } else {
      result.monitor = true;
    }
    break;
  }

  // Copied from the input even when the run ended before the confidence stage, so it may be a
  // figure that was never checked, or not finite.
  result.final_confidence = input.confidence_percent;
  result.processing_time_ms = static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->SteadyNow() - start).count());

  ++runs_total_;
  SavePipelineResult(result);

  // Pruning only limits the list's size, since stage 7 checks each entry's age itself. It needs a
  // run count divisible by 100 and a run that reached stage 7: if run 200 is rejected at stage 2,
  // old entries stay until at least run 300.
  if (generation_ran && runs_total_ % 100 == 0) {
    const auto window = config_.suppression_window_seconds;
    std::erase_if(recent_alerts_,
                  [this, window](const SuppressionEntry& entry) { return AgeInSeconds(entry.generated_at) > window; });
  }
  return result;
}

StageResult AlertPipeline::EvaluateDeviation(const PipelineInput& input) const {
  StageResult result{1, false, {}};
  // A figure that is not finite tells nothing about the size of a deviation.
  const bool finite = std::isfinite(input.deviation_percent) && std::isfinite(input.z_score);
  // Both limits must be met, and absolute values let a sharp drop count like a rise.
  if (finite && std::fabs(input.deviation_percent) >= config_.min_deviation_percent &&
      std::fabs(input.z_score) >= config_.min_z_score) {
    result.passed = true;
    result.reason = "Deviation significant";
    return result;
  }
  // A deviation of -0.5 truncates to negative zero; the 0.0 added in WholeText makes it print as
  // "0" instead of "-0".
  result.reason = "Insufficient deviation (" + WholeText(input.deviation_percent) + "% deviation, z-score: " +
                  Printf("%f", input.z_score) + ")";
  return result;
}

StageResult AlertPipeline::EvaluateCorrelation(const PipelineInput& input) const {
  StageResult result{2, false, {}};
  if (input.correlated_signals >= config_.min_correlated_signals) {
    result.passed = true;
    result.reason = "Correlated signals sufficient";
    return result;
  }
  result.reason = "Insufficient correlation (only " + std::to_string(input.correlated_signals) +
                  " correlated signals, need " + std::to_string(config_.min_correlated_signals) + ")";
  return result;
}

// The built-in rules can only add to the caller's own flag: when none matches, that flag decides.
// While compiling, CPU utilization of 85 is normal whatever the flag says, but exactly 80 is left
// to the flag.
bool AlertPipeline::IsNormalForContext(const PipelineInput& input) {
  switch (input.context_state) {
    case 4:
      if (input.component_type == "CPU" && input.metric_name == "utilization" && input.value > 80) return true;
      break;
    case 2:
      if (input.component_type == "GPU" && (input.metric_name == "utilization" || input.metric_name == "temperature") &&
          input.value > 70) {
        return true;
      }
      break;
    case 0:
      if ((input.metric_name == "utilization" || input.metric_name == "usage") && input.value < 20) return true;
      break;
    default: break;
  }
  return input.normal_for_context;
}

StageResult AlertPipeline::EvaluateContext(const PipelineInput& input) const {
  StageResult result{3, false, {}};
  // A deviation above 50 percent passes even when the behaviour is normal for the context; exactly
  // 50 does not.
  if (!IsNormalForContext(input) || input.deviation_percent > 50.0) {
    result.passed = true;
    result.reason = "Abnormal for context";
    return result;
  }
  result.reason = std::string("Normal behavior for ") + ContextName(input.context_state) + " state";
  return result;
}

StageResult AlertPipeline::EvaluateTemporal(const PipelineInput& input) const {
  StageResult result{4, false, {}};
  if (input.sustained_seconds >= config_.min_sustained_seconds) {
    result.passed = true;
    result.reason = "Sustained";
    return result;
  }
  result.reason = "Not sustained (only " + std::to_string(input.sustained_seconds) + " seconds, need " +
                  std::to_string(config_.min_sustained_seconds) + ")";
  return result;
}

StageResult AlertPipeline::EvaluateEnsemble(const PipelineInput& input) const {
  StageResult result{5, false, {}};
  if (input.models_agreeing >= config_.min_agreeing_models) {
    result.passed = true;
    result.reason = "Models agree";
    return result;
  }
  // The total appears only in this text; the check itself uses the number of agreeing models, not
  // their share.
  result.reason = "Insufficient ensemble agreement (" + std::to_string(input.models_agreeing) + "/" +
                  std::to_string(input.models_total) + " models agree)";
  return result;
}

StageResult AlertPipeline::EvaluateConfidence(const PipelineInput& input) const {
  StageResult result{6, false, {}};
  // Idle lowers the bar by 10 but not below 60: a configured 75 becomes 65, and 65 becomes 60.
  // Gaming and compiling raise it by 5 up to 85: 75 becomes 80, and 82 becomes 85.
  double threshold = config_.min_confidence_percent;
  if (input.context_state == 0) {
    threshold = std::max(threshold - 10.0, 60.0);
  } else if (input.context_state == 2 || input.context_state == 4) {
    threshold = std::min(threshold + 5.0, 85.0);
  }
  // An infinite confidence is no confidence at all.
  if (std::isfinite(input.confidence_percent) && input.confidence_percent >= threshold) {
    result.passed = true;
    result.reason = "Confidence sufficient";
    return result;
  }
  // Truncation keeps the text consistent with the decision: 69.9 against 70 reads "69%, need 70%",
  // where rounding would show 70 for both.
  result.reason = "Confidence too low (" + WholeText(input.confidence_percent) + "%, need " + WholeText(threshold) +
                  "%)";
  return result;
}

// A suppressed repeat does not renew the entry, so a lasting condition alerts again once per
// window. With a window of 300 s and an alert at 0, a repeat at 200 is suppressed and one at 300
// raises a new alert. Expired entries with the same key may still be listed, so the scan goes on
// past them.
StageResult AlertPipeline::EvaluateGeneration(const PipelineInput& input) {
  StageResult result{7, false, {}};
  const std::string key = MakeSuppressionKey(input.component_type, input.component_id, input.metric_name);
  for (const SuppressionEntry& entry : recent_alerts_) {
    if (entry.key == key && AgeInSeconds(entry.generated_at) < config_.suppression_window_seconds) {
      result.reason = "Alert suppressed (recent similar alert)";
      return result;
    }
  }
  recent_alerts_.push_back(SuppressionEntry{key, runtime_->SteadyNow()});
  result.passed = true;
  result.reason = "Alert generated";
  return result;
}

// hex_digit_ must yield 0 to 15, the valid indexes of kDigits. Drawing advances the generator, so
// this runs under the mutex held by Process.
std::string AlertPipeline::GeneratePipelineId() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (int i = 0; i < 16; ++i) id += kDigits[hex_digit_(id_generator_)];
  return id;
}

// The value is not part of the key, so a repeat on the same metric is suppressed even if its
// reading has changed.
std::string AlertPipeline::MakeSuppressionKey(const std::string& component_type, const std::string& component_id,
                                              const std::string& metric_name) {
  return component_type + ":" + component_id + ":" + metric_name;
}

// Without a handler the result is only logged as unsaved; Process still returns it to its caller.
void AlertPipeline::SavePipelineResult(const PipelineResult& result) {
  Database::DbOperationsHandler* db = db_handler_;
  if (db == nullptr) {
    BRENMOOR_LOG(CheEngine, Info, "[CHE SAVE] WARNING: db_handler_ is null, cannot save!");
    return;
  }
  const bool stage1 = PassedStage(result, 1);
  const bool stage2 = PassedStage(result, 2);
  const std::string counts = std::to_string(result.stages_passed) + ", stage1=" + (stage1 ? "1" : "0") +
                             ", stage2=" + (stage2 ? "1" : "0") +
                             ", rejection_stage=" + std::to_string(result.rejection_stage);
  if (result.alert_generated) {
    BRENMOOR_LOG(CheEngine, Info, "[CHE SAVE] Saving pipeline result: stages_passed=" + counts);
  } else if (result.monitor) {
    BRENMOOR_LOG(CheEngine, Debug, "[CHE SAVE] (monitor) pipeline result: stages_passed=" + counts);
  } else {
    BRENMOOR_LOG(CheEngine, Trace, "[CHE SAVE] (ignored) pipeline result: stages_passed=" + counts);
  }

  // The job may run after this call has returned, so it captures copies of the result and the
  // shared runtime and never touches the pipeline object.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = runtime_;
  db->QueueWriteOperation(
      [db, runtime, result, stage1, stage2] {
        auto statement = db->Manager().CreateStatement(
            "INSERT INTO che_alert_pipeline (pipeline_id, timestamp, anomaly_id, stage1_deviation, "
            "stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, stage6_confidence, "
            "stage7_generated, total_stages_passed, rejection_stage, rejection_reason, final_confidence, "
            "processing_time_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!statement || !statement->IsValid()) return;
        // The stored timestamp is wall-clock time when the writer runs the job, which can be later
        // than the evaluation.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(runtime->SystemNow().time_since_epoch());
        statement->BindText(1, result.pipeline_id);
        statement->BindInt64(2, now.count());
        statement->BindText(3, result.anomaly_id);
        statement->BindInt(4, stage1 ? 1 : 0);
        statement->BindInt(5, stage2 ? 1 : 0);
        // Stages 3 to 7 go to parameters 6 to 10, following the column order. An unreached stage
        // is stored as 0 like a failed one; rejection_stage tells them apart.
        for (std::int32_t stage = 3; stage <= kStageCount; ++stage) {
          statement->BindInt(stage + 3, PassedStage(result, stage) ? 1 : 0);
        }
        statement->BindInt(11, result.stages_passed);
        statement->BindInt(12, result.rejection_stage);
        statement->BindText(13, result.rejection_reason);
        // A confidence that is not a number is stored as none at all.
        if (std::isfinite(result.final_confidence)) {
          statement->BindDouble(14, result.final_confidence);
        } else {
          statement->BindNull(14);
        }
        statement->BindInt(15, result.processing_time_ms);
        statement->Execute();
      },
      "CHE:SavePipelineResult");
}

}  // namespace Brenmoor::CHE
