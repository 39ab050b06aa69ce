// What is wrong right now and why: the cause process, the texts of the
// engine's own anomalies and the recent-alert records built from them.

#include <exception>
#include <vector>

#include "Core/che/che_alert_texts.h"
#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {

// Works on copies: the samples are taken under one mutex and the usual names under another, never
// both at once, and the choice itself runs with no lock held here. Without samples the result is
// an empty string.
std::string CHEEngine::FindCauseProcess() {
  std::vector<CauseSample> samples;
  std::int64_t window_start = 0;
  {
    std::lock_guard hold(process_samples_mutex_);
    if (process_samples_.empty()) return {};
    const auto now = runtime_->SteadyNow();
    // Samples older than these 12 seconds are still copied below; the bound goes to
    // PickCauseProcess in nanoseconds, the unit the sample times are converted to.
    window_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (now - std::chrono::seconds(12)).time_since_epoch())
                       .count();
    samples.reserve(process_samples_.size());
    for (const ProcessSample& sample : process_samples_) {
      samples.push_back(CauseSample{
          sample.name, sample.cpu_percent, sample.memory, sample.disk_io, sample.network_io, sample.gpu_percent,
          std::chrono::duration_cast<std::chrono::nanoseconds>(sample.time.time_since_epoch()).count()});
    }
  }
  // Stays empty without a state detector or when the current state has no entry.
  std::set<std::string> usual;
  if (state_detector_) {
    const SystemState state = state_detector_->GetCurrentState();
    std::lock_guard hold(known_processes_mutex_);
    auto found = known_processes_.find(state);
    if (found != known_processes_.end()) usual = found->second;
  }
  return PickCauseProcess(samples, window_start, usual);
}

// A failure gives the same empty string as having no samples, so callers cannot tell the two
// apart.
std::string CHEEngine::GetCauseProcess() {
  try {
    return FindCauseProcess();
  } catch (...) {
    return {};
  }
}

CHEEngine::RecentAlert CHEEngine::BuildRecentAlert(const AnomalyReport& report) {
  RecentAlert alert;
  alert.id = report.id;
  // The level follows confidence, not the report's severity; EmitAlert clamps it to 1..4 and
  // counts level 4 in slot 0 of alarms_by_level_.
  alert.level = AlertLevelForConfidence(report.confidence);
  alert.title = "CHE: " + report.description;
  alert.description = report.description;
  alert.recommendation = report.recommendation;
  alert.confidence = report.confidence;
  alert.evidence = report.evidence;
  alert.component_ids = {report.component_id};
  alert.high_confidence = report.confidence > 0.8;
  alert.acknowledged = false;
  alert.timestamp = report.timestamp;
  // The state when the alert is built, which may differ from the one at report.timestamp.
  alert.system_state = GetSystemStateName(state_detector_ ? state_detector_->GetCurrentState() : SystemState::UNKNOWN);
  return alert;
}

std::string CHEEngine::DescribeAnomaly(const TelemetryData& sample, const ComponentBaseline& baseline,
                                       SystemState state) {
  return AnomalyDescription(sample.component_type, sample.metric_name, sample.value, baseline.mean,
                            baseline.std_dev, baseline.recent_values, GetSystemStateName(state));
}

// Passes the enum's number, so reordering SystemState means checking StateNameOf too.
std::string CHEEngine::GetSystemStateName(SystemState state) { return StateNameOf(static_cast<int>(state)); }

}  // namespace Brenmoor::CHE
