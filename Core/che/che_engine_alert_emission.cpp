// Where every finding of the engine ends: alerts, early warnings, the
// proposals to the decision manager, the anomaly memory and user feedback.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>

#include "Core/che/alert_pipeline.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/che_decision_records.h"
#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/che/feedback_learning.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Every word a detector of the engine names its findings with, exactly as
// written: "high" (a process far off its usual figures, a likely failure) is
// a critical finding and "medium" a warning, not an information; "low" and
// "notice" are information.
std::int32_t SeverityNumber(const std::string& severity) {
  if (severity == "emergency") return 3;
  if (severity == "critical" || severity == "high") return 2;
  if (severity == "warning" || severity == "medium") return 1;
  return 0;
}

// Unix seconds as ticks; a time beyond the tick range stays at its end
// rather than wrapping into the past.
std::int64_t SecondsToTicks(std::int64_t seconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kTicksPerSecond;
  return std::clamp(seconds, -kLimit, kLimit) * kTicksPerSecond;
}

// The reason tags of an anomaly proposal, from its component and metric.
std::vector<std::string> ReasonTags(const std::string& component_type, const std::string& metric_name) {
  const std::string t = Lower(component_type);
  const std::string n = Lower(metric_name);
  const bool usage = Contains(n, "util") || Contains(n, "usage");
  std::vector<std::string> tags;
  if (Contains(n, "temperature") || Contains(n, "temp")) tags.push_back("thermal_rise");
  if (Contains(t, "cpu") || Contains(n, "cpu")) {
    if (usage) tags.push_back("cpu_high");
  } else if (Contains(t, "gpu") || Contains(n, "gpu")) {
    if (usage) tags.push_back("gpu_high");
    if (Contains(n, "video")) tags.push_back("video_engine");
  } else if (Contains(t, "memory") || Contains(n, "memory")) {
    tags.push_back("memory_spike");
  } else if (Contains(t, "disk") || Contains(n, "disk") || Contains(n, "io")) {
    tags.push_back("disk_io_high");
  } else if (Contains(t, "network") || Contains(n, "network")) {
    tags.push_back("network_io_high");
  }
  return tags;
}

// What is wrong, as the decision track and the cool-down know it: the
// report's problem kind, never a line of its evidence (which carries
// figures that change from one report to the next, a z-score, a count of
// hours) nor the system state.
std::string ProblemKindOf(const CHEEngine::AnomalyReport& report) {
  return report.metric_name.empty() ? "anomaly_score" : report.metric_name;
}

}  // namespace

bool CHEEngine::ShouldGenerateAlert(const AnomalyReport& report) const {
  const std::int64_t n = alert_check_count_.fetch_add(1) + 1;
  const bool explain = n <= 10;
  const auto note = [explain](const std::string& line) {
    if (explain) BRENMOOR_LOG(CheEngine, Debug, line);
  };
  note("\n[CHE ALERT CHECK #" + std::to_string(n) + "] Component: " + report.component_id +
       ", Type: " + report.component_type);
  note("  Confidence: " + Number(report.confidence) + " (min: 0.6)");

  // A NaN passes every "below" test; a report without finite figures would
  // carry them into the alert rows and the browser's JSON.
  if (!std::isfinite(report.confidence) || !std::isfinite(report.score)) {
    note("  ??? Blocked: Score or confidence is not a number");
    return false;
  }
  if (report.confidence < 0.6) {
    note("  ??? Blocked: Confidence too low (" + Number(report.confidence) + " < 0.6)");
    return false;
  }
  if (report.evidence.size() < 2) {
    note("  ??? Blocked: Single signal anomaly (needs multi-signal correlation)");
    return false;
  }
  const SystemState state = state_detector_ ? state_detector_->GetCurrentState() : SystemState::UNKNOWN;
  if ((state == SystemState::MAINTENANCE && report.component_type == "CPU") ||
      (state == SystemState::IDLE && report.component_type == "Disk")) {
    note("  ??? Blocked: Expected for current system state");
    return false;
  }
  if (Contains(report.description, "Windows Update") || Contains(report.description, "Antivirus")) {
    note("  ??? Blocked: Known system task");
    return false;
  }
  if (report.score > 0.95 && Contains(report.description, "suspicious")) {
    note("  ??? ALERT: Matches malware pattern!");
  } else {
    note("  ??? ALERT: Passed all checks!");
  }
  return true;
}

void CHEEngine::EmitAlert(const AnomalyReport& report) {
  if (!ShouldGenerateAlert(report)) {
    ++alerts_suppressed_;
    return;
  }
  const RecentAlert alert = BuildRecentAlert(report);

  ProposedEvent event(*runtime_);
  event.kind = "che_anomaly";
  event.componentType = report.component_type.empty() ? "System" : report.component_type;
  event.componentId = report.component_id.empty() ? "GLOBAL" : report.component_id;
  event.metricName = ProblemKindOf(report);
  event.metricUnits = "score";
  event.value = report.score;
  event.reference = 0.5;
  event.confidence = report.confidence;
  event.severity = SeverityNumber(report.severity);
  event.summary = alert.title;
  event.evidence = alert.description;
  if (!report.recommendation.empty()) event.evidence += "\nRecommendation: " + report.recommendation;
  if (!report.evidence.empty()) {
    event.evidence += "\nSignals: ";
    for (std::size_t i = 0; i < report.evidence.size(); ++i) {
      if (i > 0) event.evidence += ", ";
      event.evidence += report.evidence[i];
    }
  }
  event.reasons = report.evidence;
  // The tags name what the signal is about, read from its first evidence
  // line ("High CPU utilization" gives cpu_high), which the advice rules
  // match; the problem kind that keys the track ("bottleneck") says nothing
  // of the resource.
  const std::string& signal = report.evidence.empty() ? std::string("anomaly_score") : report.evidence.front();
  for (std::string& tag : ReasonTags(event.componentType, signal)) event.reasons.push_back(std::move(tag));
  event.source = "CHE";
  event.createdAt = SecondsToTicks(report.timestamp);
  event.ttlSeconds = 600;

  // The cool-down keeps a problem that goes on from being listed and
  // counted as a new alert again and again. A report inside it still renews
  // a decision that is open, which would otherwise expire while the problem
  // goes on and come back as a second row (a drive reported every 300 s
  // against a 600 s time to live and an 1800 s thermal cool-down), but never
  // opens one.
  if (IsAlertInCooldown(alert)) {
    ++alerts_suppressed_;
    Propose(event, false);
    return;
  }
  {
    std::lock_guard lock(alerts_mutex_);
    recent_alerts_.push_back(alert);
    if (recent_alerts_.size() > 1000) recent_alerts_.pop_front();
  }
  const Decision decision = SubmitProposal(event);
  if (decision.emitted && decision.state == 2) {
    ++alarms_emitted_;
    const std::int32_t level = std::clamp(alert.level, 1, 4);
    ++alarms_by_level_[static_cast<std::size_t>(4 - level)];
  }
  {
    std::lock_guard lock(reports_mutex_);
    recent_reports_.push_back(report);
    if (recent_reports_.size() > 100) recent_reports_.pop_front();
  }
  ++anomalies_detected_;
}

Decision CHEEngine::SubmitProposal(const ProposedEvent& event) { return Propose(event, true); }

Decision CHEEngine::Propose(const ProposedEvent& event, bool may_open) {
  std::function<void(const ProposedEvent&)> observer;
  {
    std::lock_guard hold(proposal_observer_mutex_);
    observer = proposal_observer_;
  }
  if (observer) observer(event);
  const double confidence = std::isfinite(event.confidence) ? std::clamp(event.confidence, 0.0, 1.0) : 0.0;
  if (runtime_->SteadyNow() < proposal_grace_until_ && event.severity < 3) {
    Decision quiet;
    quiet.confidence = confidence;
    return quiet;
  }
  // Every figure of a proposal ends in an alert row and the browser's JSON.
  if (!std::isfinite(event.value) || !std::isfinite(event.reference) || !std::isfinite(event.confidence)) {
    BRENMOOR_LOG(CheEngine, Warn, "[CHE] SubmitProposal refused: a figure of " + event.GetKey() + " is not a number");
    return Decision{};
  }
  if (decision_pipeline_enabled_) {
    if (!decision_handler_) return Decision{};
    // The proposer may be the worker, the collector or the SMART thread:
    // whatever the decision side throws ends here, not in that thread.
    try {
      return decision_handler_(event, may_open);
    } catch (const std::exception& error) {
      BRENMOOR_LOG(CheEngine, Error, std::string("[CHE] SubmitProposal error: ") + error.what());
    } catch (...) {
      BRENMOOR_LOG(CheEngine, Error, "[CHE] SubmitProposal error: unknown exception");
    }
    return Decision{};
  }
  if (!may_open) return Decision{};
  Decision direct;
  direct.emitted = event.severity > 0;
  direct.state = event.severity < 2 ? 1 : 2;
  direct.confidence = confidence;
  direct.firstEmission = true;
  return direct;
}

void CHEEngine::SubmitBottleneckAnalysis(const ProposedEvent* proposal, bool explained, bool own) {
  if (proposal == nullptr && !own) return;
  // The engine's readings since its previous analysis; taken whatever
  // becomes of this one, so that none is handed over twice.
  std::vector<BottleneckReading> readings;
  if (own) {
    std::lock_guard hold(bottleneck_readings_mutex_);
    readings.swap(bottleneck_readings_);
  }
  if (proposal != nullptr) {
    std::function<void(const ProposedEvent&)> observer;
    {
      std::lock_guard hold(proposal_observer_mutex_);
      observer = proposal_observer_;
    }
    if (observer) observer(*proposal);
  }
  if (runtime_->SteadyNow() < proposal_grace_until_ && (proposal == nullptr || proposal->severity < 3)) return;
  if (proposal != nullptr &&
      (!std::isfinite(proposal->value) || !std::isfinite(proposal->reference) || !std::isfinite(proposal->confidence))) {
    BRENMOOR_LOG(CheEngine, Warn,
                 "[CHE] SubmitProposal refused: a figure of " + proposal->GetKey() + " is not a number");
    return;
  }
  if (!decision_pipeline_enabled_ || !decision_manager_) return;
  try {
    if (own) {
      decision_manager_->OnBottleneckAnalysis(proposal, explained, readings);
    } else {
      decision_manager_->OnCallersBottleneckAnalysis(*proposal);
    }
  } catch (const std::exception& error) {
    BRENMOOR_LOG(CheEngine, Error, std::string("[CHE] SubmitProposal error: ") + error.what());
  } catch (...) {
    BRENMOOR_LOG(CheEngine, Error, "[CHE] SubmitProposal error: unknown exception");
  }
}

PipelineInput CHEEngine::BuildPipelineInput(const PotentialAnomaly& anomaly) {
  const std::string& text = anomaly.description;
  std::string pattern = text;
  if (Contains(text, "CPU")) {
    pattern = "CPU_HIGH";
  } else if (Contains(text, "Memory")) {
    pattern = "MEMORY_HIGH";
  } else if (Contains(text, "Disk")) {
    pattern = "DISK_HIGH";
  } else if (Contains(text, "GPU")) {
    pattern = "GPU_HIGH";
  }

  PipelineInput input;
  input.anomaly_id = anomaly.id;
  input.component_type = anomaly.component_type;
  input.component_id = anomaly.component_id;
  input.metric_name = anomaly.detector;
  input.value = anomaly.score * 100.0;
  input.deviation_percent = anomaly.score * 100.0;
  input.z_score = anomaly.score * 4.0;
  input.context_state = state_detector_ ? static_cast<std::int32_t>(state_detector_->GetCurrentState()) : 0;
  input.models_total = 5;

  const bool names_pattern = Contains(text, "Pattern");
  input.correlated_signals = static_cast<std::int32_t>(anomaly.details.size()) + (anomaly.score > 0.5 ? 1 : 0) +
                             (Contains(text, "LSTM") || names_pattern ? 1 : 0);
  input.sustained_seconds = TrackSustainedCondition(pattern, anomaly.component_id, anomaly.score);

  const std::string& d = anomaly.detector;
  std::int32_t agreeing = 0;
  if (d == "LSTM" || d == "LSTM_AUTOENCODER" || Contains(text, "LSTM")) ++agreeing;
  if (d == "Behavioral" || d == "BEHAVIORAL" || (anomaly.component_type == "Process" && anomaly.score > 0.2)) {
    ++agreeing;
  }
  if (d == "PATTERN_MEMORY" || d == "BOTTLENECK_ANALYZER" || names_pattern || Contains(text, "Bottleneck")) {
    ++agreeing;
  }
  if (d == "FAILURE_PREDICTOR" || d == "DEGRADATION_SCORER" || d == "DISK_PREDICTOR" || anomaly.confidence > 0.6) {
    ++agreeing;
  }
  if (input.context_state != 0 && (anomaly.score > 0.25 || anomaly.validated)) ++agreeing;
  if (agreeing < 2 && anomaly.score > 0.3) agreeing = 2;
  input.models_agreeing = agreeing;
  return input;
}

void CHEEngine::StorePotentialAnomaly(const PotentialAnomaly& anomaly) {
  // The early-warning list feeds the browser's views; a figure that is not
  // a number would reach them unchanged.
  if (!std::isfinite(anomaly.score) || !std::isfinite(anomaly.confidence) || !std::isfinite(anomaly.deviation)) {
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] Early warning '" + anomaly.description + "' dropped: a figure is not a number");
    return;
  }
  if (alert_pipeline_) {
    const PipelineResult result = alert_pipeline_->Process(BuildPipelineInput(anomaly));
    const std::int32_t passed = result.stages_passed;
    if (passed <= 2) {
      BRENMOOR_LOG(CheEngine, Debug,
                   "[CHE v2 FILTER] Anomaly '" + anomaly.description + "' rejected at stage " +
                       std::to_string(passed) + ": " + result.rejection_reason);
      return;
    }
    if (passed >= 7 && result.alert_generated) {
      BRENMOOR_LOG(CheEngine, Debug,
                   "[CHE v2 UPGRADE] Anomaly '" + anomaly.description + "' passed all stages - upgrading to alert");
      AnomalyReport report;
      report.id = anomaly.id;
      report.timestamp = anomaly.timestamp;
      report.component_type = anomaly.component_type;
      report.component_id = anomaly.component_id;
      report.description = anomaly.description;
      report.severity = anomaly.severity;
      report.score = anomaly.score;
      report.confidence = result.final_confidence;
      report.evidence = anomaly.details;
      report.metric_name = anomaly.metric_name;
      EmitAlert(report);
      return;
    }
    BRENMOOR_LOG(CheEngine, Debug,
                 "[CHE v2 VALIDATED] Early warning '" + anomaly.description + "' passed " + std::to_string(passed) +
                     " stages");
  }

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  std::lock_guard lock(potential_mutex_);
  bool refreshed = false;
  for (auto it = recent_potential_.rbegin(); it != recent_potential_.rend(); ++it) {
    if (now - it->timestamp > 300) break;
    if (it->component_type == anomaly.component_type && it->component_id == anomaly.component_id &&
        it->detector == anomaly.detector && std::fabs(it->score - anomaly.score) < 0.1) {
      it->timestamp = now;
      it->score = anomaly.score;
      it->deviation = anomaly.deviation;
      refreshed = true;
      break;
    }
  }
  if (!refreshed) {
    recent_potential_.push_back(anomaly);
    while (recent_potential_.size() > 500) recent_potential_.pop_front();
  }
  if (recent_potential_.size() > 1) {
    PotentialAnomaly& newest = recent_potential_.back();
    for (auto it = std::next(recent_potential_.rbegin()); it != recent_potential_.rend(); ++it) {
      if (it->component_id == newest.component_id && it->component_type == newest.component_type) {
        newest.validated = newest.score > it->score;
        break;
      }
    }
  }
}

void CHEEngine::RecordAnomalyMemory(const std::string& key, double value, const ComponentBaseline& baseline,
                                    const std::string& context) {
  AnomalyMemoryEntry entry;
  entry.key = key;
  entry.value = value;
  entry.mean = baseline.mean;
  entry.std_dev = baseline.std_dev;
  entry.context = context;
  entry.time = DecisionTicksNow(*runtime_);
  const std::size_t first = key.find(':');
  const std::size_t second = first == std::string::npos ? std::string::npos : key.find(':', first + 1);
  if (second == std::string::npos) {
    entry.component_type = "Unknown";
    entry.component_id = "Unknown";
  } else {
    entry.component_type = key.substr(0, first);
    entry.component_id = key.substr(first + 1, second - first - 1);
  }
  std::lock_guard lock(anomaly_memory_mutex_);
  anomaly_memory_.push_back(std::move(entry));
  if (anomaly_memory_.size() > 1000) anomaly_memory_.pop_front();
}

bool CHEEngine::KnowsAnomaly(const std::string& id) const {
  if (id.empty()) return false;
  for (const AlarmRecord& alarm : GetActiveAlarms()) {
    if (alarm.id == id) return true;
  }
  for (const EarlyWarningRecord& warning : GetEarlyWarnings()) {
    if (warning.id == id) return true;
  }
  Database::DbOperationsHandler* db = db_handler_;
  if (db == nullptr || !db->IsInitialized()) return false;
  std::vector<std::vector<std::string>> rows;
  return db->QueryRows("SELECT 1 FROM alerts WHERE alert_id = ? LIMIT 1", {id}, rows).success && !rows.empty();
}

void CHEEngine::ProcessUserFeedback(const std::string& anomaly_id, bool incorrect) {
  if (!feedback_learning_) return;
  feedback_learning_->RecordFeedback(anomaly_id, incorrect ? FeedbackType::FALSE_POSITIVE : FeedbackType::TRUE_POSITIVE,
                                     "", 3);
  const LearningOutcome outcome = feedback_learning_->AnalyzeFeedback();
  if (!outcome.adjustments.empty()) feedback_learning_->ApplyLearning(outcome);
}

}  // namespace Brenmoor::CHE
