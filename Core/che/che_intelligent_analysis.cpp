// The engine's health analyses: the bottleneck, the component failure risk
// and the health report built on both.
#include "Core/che/che_intelligent_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <utility>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/alert_pipeline.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/che_engine.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::size_t kTextLimit = 255;

// Polls of 5 s and more (five times the default) list a build's compile
// jobs with only a part of their share. Timed between batches, a 5-s poll
// comes a little early as often as late, so the line is drawn below it.
constexpr std::chrono::milliseconds kBuildJobsPollAtLeast{4500};

std::string Fixed1(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(1) << (std::isfinite(value) ? value : 0.0);
  return out.str();
}

std::string Default(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// The integer part of a figure for a text; a figure out of range (or not a
// number) would make the conversion undefined, so it is held to the range.
std::int64_t IntegerPart(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(value, -kLimit, kLimit));
}

// The learning progress comes as a fraction of the phase (beyond 1 in the
// last phase); the analyses reason in percent.
double ProgressPercent(const CHEEngine::LearningStatus& status) {
  const double percent = status.learningProgress * 100.0;
  return std::isfinite(percent) ? std::min(percent, 100.0) : 0.0;
}

void AppendNote(std::string& recommendation, const std::string& note) {
  if (recommendation.size() < 200) recommendation += note;
}

struct BottleneckKind {
  const char* component;
  const char* metric;
  double reference;
  const char* reason;
  const char* recommendation;
  const char* cause;
};

const BottleneckKind& KindOf(std::int32_t type) {
  static const BottleneckKind kinds[] = {
      {"None", "", 0, "", "", ""},
      {"CPU", "cpu_usage", 85, "cpu_high", "Consider closing CPU-intensive applications or upgrading CPU",
       "High CPU utilization"},
      {"Memory", "memory_usage", 85, "memory_high", "Close unused applications or add more RAM", "High memory usage"},
      {"GPU", "gpu_usage", 90, "gpu_high", "Reduce graphics quality settings or upgrade GPU", "High GPU load"},
      {"Disk", "disk_pressure", 80, "disk_io_high", "Check for disk-intensive processes or upgrade to SSD",
       "High disk I/O"},
      {"Network", "nic_util", 80, "network_io_high", "Check network bandwidth usage and background downloads",
       "High network traffic"},
  };
  return kinds[(type >= 0 && type <= 5) ? type : 0];
}

double ImpactOf(const BottleneckAnalysis& a) {
  switch (a.bottleneck_type) {
    case 1: return a.cpu_impact;
    case 2: return a.memory_impact;
    case 3: return a.gpu_impact;
    case 4: return a.disk_impact;
    case 5: return a.network_impact;
    default: return 0.0;
  }
}

// The bottleneck of a snapshot before the machine's state weighs it: the
// type, the figure that chose it, and the drive's and link's pressures.
struct ChosenBottleneck {
  std::int32_t type = 0;
  double best = 0.0;
  double disk_impact = 0.0;
  double network_impact = 0.0;
};

ChosenBottleneck ChooseBottleneck(const StateMetrics& m) {
  ChosenBottleneck c;
  c.disk_impact = (m.disk_read_speed > 100 || m.disk_write_speed > 100) ? 50 : 10;
  c.network_impact = (m.network_download > 100 || m.network_upload > 100) ? 30 : 5;
  if (m.cpu_usage > 50) {
    c.type = 1;
    c.best = m.cpu_usage;
  }
  if (m.memory_usage > c.best && m.memory_usage > 60) {
    c.type = 2;
    c.best = m.memory_usage;
  }
  if (m.gpu_usage > c.best && m.gpu_usage > 50) {
    c.type = 3;
    c.best = m.gpu_usage;
  }
  if (c.disk_impact > c.best && c.disk_impact > 40) {
    c.type = 4;
    c.best = c.disk_impact;
  }
  if (c.network_impact > c.best && c.network_impact > 30) {
    c.type = 5;
    c.best = c.network_impact;
  }
  return c;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string SystemStateName(std::int32_t state) {
  static const char* const names[] = {"IDLE",        "WORKING",       "GAMING",  "STREAMING",
                                      "COMPILING",   "MAINTENANCE",   "CRYPTO_MINING", "INFECTED"};
  return (state >= 0 && state <= 7) ? names[state] : "UNKNOWN";
}

std::string LimitAnalysisText(std::string text) {
  if (text.size() > kTextLimit) text = text.substr(0, kTextLimit - 3) + "...";
  return text;
}

BottleneckAnalysis BottleneckAnalyzer::Analyze(const StateMetrics& metrics) {
  return CHEEngine::GetInstance().AnalyzeBottlenecksIntelligent(metrics);
}

SystemHealthReport DegradationScorer::Analyze(const StateMetrics& metrics) {
  return CHEEngine::GetInstance().GenerateIntelligentHealthReport(metrics);
}

ProposedEvent MakeBottleneckProposal(const BottleneckAnalysis& analysis, double confidence, std::int64_t created_at) {
  const BottleneckKind& kind = KindOf(analysis.bottleneck_type);
  ProposedEvent event;
  event.kind = "bottleneck";
  event.componentType = analysis.component;
  event.componentId = "GLOBAL";
  event.metricName = kind.metric;
  event.metricUnits = "%";
  event.value = ImpactOf(analysis);
  event.reference = kind.reference;
  event.confidence = std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0);
  event.severity = analysis.severity >= 70 ? 2 : analysis.severity >= 35 ? 1 : 0;
  event.summary = analysis.component + " bottleneck \u2014 " + Fixed1(analysis.severity) + "% severity";
  // Built from the causes and the recommendation, which are not known yet
  // when the proposal leaves.
  event.evidence = "";
  event.reasons = {kind.reason};
  event.source = "CHE_BottleneckAnalyzer";
  event.createdAt = created_at;
  event.ttlSeconds = 600;
  return event;
}

ProposedEvent MakeFailureRiskProposal(const FailurePrediction& prediction, std::int64_t created_at) {
  const double p = prediction.failure_probability;
  ProposedEvent event;
  event.kind = "failure_risk";
  event.componentType = prediction.component_id;
  event.componentId = prediction.component_id;
  event.metricName = "failure_probability";
  event.metricUnits = "ratio";
  event.value = p;
  event.reference = 0.5;
  event.confidence = std::isnan(prediction.confidence) ? 0.0 : std::clamp(prediction.confidence, 0.0, 1.0);
  event.severity = p >= 0.7 ? 2 : 1;
  event.summary = prediction.component_id + " failure risk";
  event.evidence = prediction.risk_factors.empty() ? "" : "Factors: " + Join(prediction.risk_factors, ", ");
  event.reasons = prediction.risk_factors;
  event.source = "CHE_FailurePredictor";
  event.createdAt = created_at;
  event.ttlSeconds = 43200;
  return event;
}

BottleneckAnalysis CHEEngine::AnalyzeBottlenecksIntelligent(const StateMetrics& m) {
  return AnalyzeBottlenecks(m, BottleneckAsker::kCaller);
}

bool CHEEngine::StateEasesTheLoad(SystemState state, std::int32_t type, double severity) {
  switch (state) {
    case SystemState::GAMING: return (type == 3 && severity < 90) || (type == 1 && severity < 85);
    case SystemState::STREAMING: return type == 5;
    case SystemState::COMPILING: return type == 1 || type == 4;
    default: return false;
  }
}

void CHEEngine::NoteBottleneckReading() {
  const StateMetrics m = GetCurrentMetrics();
  BottleneckReading reading;
  reading.at = runtime_->SteadyNow();
  const ChosenBottleneck chosen = ChooseBottleneck(m);
  const BottleneckKind& kind = KindOf(chosen.type);
  // At the limit as a proposal of it would be (the decisions' test): its
  // figure at 98 % of its kind's reference or more.
  if (chosen.type != 0 && kind.reference > 0 && chosen.best >= 0.98 * kind.reference) {
    const SystemState state = state_detector_ ? state_detector_->GetCurrentState() : SystemState::IDLE;
    if (!(StateEasesTheLoad(state, chosen.type, chosen.best) && StateExplainsTheLoad(state, chosen.type))) {
      ProposedEvent named;
      named.componentType = kind.component;
      named.componentId = "GLOBAL";
      named.metricName = kind.metric;
      reading.key = named.GetKey();
    }
  }
  std::lock_guard hold(bottleneck_readings_mutex_);
  // The collector's figures are averages over the interval since its
  // previous cycle, so the reading covers the gap since the one before it.
  // A gap is a poll's when it is at most half as long again as the gap
  // before it (a batch that came late); a longer one (a paused service, a
  // stalled worker) counts only as long as that gap, and the first readings,
  // with no gap before theirs, count only their moment: a first reading
  // after a long wait is never a long run on its own. No poll is slower
  // than the collector's slowest.
  constexpr std::chrono::milliseconds kSlowestPoll{60000};
  if (last_reading_at_) {
    const std::chrono::nanoseconds gap = reading.at - *last_reading_at_;
    if (last_reading_gap_ && gap > std::chrono::nanoseconds(0)) {
      const std::chrono::nanoseconds poll = gap * 2 <= *last_reading_gap_ * 3 ? gap : *last_reading_gap_;
      reading.covers = std::min<std::chrono::nanoseconds>(poll, kSlowestPoll);
    }
    last_reading_gap_ = gap;
  }
  last_reading_at_ = reading.at;
  // Where a run begins, an average at the limit may be a shorter load above
  // it beside quiet seconds (48 s of a compile in a 60-s poll read 84.7 %),
  // so the reading vouches only for the part of its interval its rise
  // shows: taken as quiet at the lower of the two readings before it (the
  // one just before may hold the load's first seconds already) and busy at
  // the top, the load filled (figure - quiet) / (100 - quiet) of it. Only
  // the CPU's figure is an average over the interval; the others are of
  // their moment.
  if (!reading.key.empty() && reading.key != last_reading_key_) {
    double part = 0.0;
    if (chosen.type == 1 && last_readings_cpu_[0] && last_readings_cpu_[1]) {
      const double quiet = std::min(*last_readings_cpu_[0], *last_readings_cpu_[1]);
      if (quiet < 100.0 && m.cpu_usage > quiet) part = std::min(1.0, (m.cpu_usage - quiet) / (100.0 - quiet));
    }
    reading.covers = std::chrono::duration_cast<std::chrono::nanoseconds>(reading.covers * part);
  }
  last_reading_key_ = reading.key;
  last_readings_cpu_ = {m.cpu_usage, last_readings_cpu_[0]};
  // The analyses take them every 20 batches; before the first analysis, or
  // without a decision side, only the newest are of use.
  constexpr std::size_t kMostReadings = 4096;
  if (bottleneck_readings_.size() >= kMostReadings) {
    bottleneck_readings_.erase(bottleneck_readings_.begin(),
                               bottleneck_readings_.begin() + static_cast<std::ptrdiff_t>(kMostReadings / 2));
  }
  bottleneck_readings_.push_back(std::move(reading));
}

bool CHEEngine::StateExplainsTheLoad(SystemState state, std::int32_t type) {
  const std::string busiest = GetCauseProcess();
  if (busiest.empty() || (state_detector_ && state_detector_->IsProgramOf(state, busiest))) return true;
  return state == SystemState::COMPILING && type == 1 && BuildJobsCarryTheLoad();
}

bool CHEEngine::BuildJobsCarryTheLoad() {
  if (!state_detector_) return false;
  PolledList list;
  {
    std::lock_guard hold(metrics_mutex_);
    list = polled_list_;
  }
  // Without the processors' figures a job's most is not known.
  if (list.processors <= 0 || !(list.cpu > 0.0)) return false;
  double build = 0.0;
  double listed = 0.0;
  double busiest_other = 0.0;
  double busiest_build = 0.0;
  bool build_listed = false;
  for (const auto& [name, cpu] : list.programs) {
    listed += cpu;
    if (state_detector_->IsProgramOf(SystemState::COMPILING, name)) {
      build_listed = true;
      build += cpu;
      busiest_build = std::max(busiest_build, cpu);
    } else {
      busiest_other = std::max(busiest_other, cpu);
    }
  }
  if (!build_listed || busiest_other >= 100.0 / list.processors) return false;
  // The build's listed programs carry more than the rest of the load,
  // listed or not: the cause test can name a program that is merely
  // bigger in memory, or busy for a moment, while the build's work is
  // shared among its jobs. Work that no list shows is counted against the
  // build here, so processes too small to be listed are never the build's.
  // A program busier than every one of the build's is the cause, whatever
  // the machine: on two processors a processor's share is half of it, and a
  // runaway of two threads beside make -j4 gets a third, twice any job.
  if (build > 0.5 * list.cpu && busiest_other <= busiest_build) return true;
  // Only where a poll averages over seconds that a compile job outlives
  // its listing: a build's unlisted work is then the part of its jobs'
  // seconds before they were listed. Faster, every job is listed with its
  // share, and a load of many small unlisted processes beside a build is
  // never the build's there.
  return list.interval >= kBuildJobsPollAtLeast && listed < 0.5 * list.cpu;
}

void CHEEngine::NotePolledList(const TelemetryData& item) {
  PolledList& list = assembling_list_;
  if (!std::isfinite(item.value)) {
    // Nothing to count; the batch may still end here.
  } else if (item.component_type == "CPU" && item.metric_name == "utilization_percent") {
    list.cpu = item.value;
  } else if (item.component_type == "CPU" && item.metric_name == "usage" && item.component_id.starts_with("Core")) {
    list.processors += 1;
  } else if (item.component_type == "Process" && item.metric_name == "cpu_percent") {
    list.programs.emplace_back(item.component_id, item.value);
  }
  if (!item.is_last_in_batch) return;
  const auto now = runtime_->SteadyNow();
  list.interval = last_list_end_ ? now - *last_list_end_ : std::chrono::nanoseconds(0);
  last_list_end_ = now;
  std::lock_guard hold(metrics_mutex_);
  polled_list_ = std::exchange(assembling_list_, {});
}

BottleneckAnalysis CHEEngine::AnalyzeBottlenecks(const StateMetrics& m, BottleneckAsker asker) {
  const bool propose = asker != BottleneckAsker::kReportOnly;
  BottleneckAnalysis a;
  a.cpu_impact = m.cpu_usage;
  a.memory_impact = m.memory_usage;
  a.gpu_impact = m.gpu_usage;
  const ChosenBottleneck chosen = ChooseBottleneck(m);
  a.disk_impact = chosen.disk_impact;
  a.network_impact = chosen.network_impact;
  const std::int32_t type = chosen.type;
  const double best = chosen.best;
  a.bottleneck_type = type;
  a.component = KindOf(type).component;
  a.severity = best;
  const bool found = type != 0;

  // Made from the figures as found, before the system state weighs them.
  std::optional<ProposedEvent> proposal;
  if (found) {
    if (propose) proposal = MakeBottleneckProposal(a, GetLearningStatus().confidenceScore, AnalysisTicks());
    BRENMOOR_LOG(CheEngine, Info,
                 "[BOTTLENECK ANALYZER] Detected " + a.component + " bottleneck with " + Fixed1(a.severity) +
                     "% severity");
    a.recommendation = KindOf(type).recommendation;
  }

  const SystemState state = state_detector_ ? state_detector_->GetCurrentState() : SystemState::IDLE;
  const bool expected = StateEasesTheLoad(state, type, a.severity);
  switch (state) {
    case SystemState::IDLE:
      if (found) {
        a.severity = std::min(a.severity * 1.5, 100.0);
        a.recommendation = "Unexpected resource usage during idle state - investigate background processes";
      }
      break;
    case SystemState::GAMING:
      if (type == 3 && a.severity < 90) {
        a.severity *= 0.5;
        a.recommendation = "GPU usage normal for gaming workload";
      }
      if (type == 1 && a.severity < 85) {
        a.severity *= 0.6;
        a.recommendation = "CPU usage expected during gaming";
      }
      break;
    case SystemState::STREAMING:
      if (type == 5) {
        a.severity *= 0.5;
        a.recommendation = "Network usage normal for streaming";
      }
      break;
    case SystemState::COMPILING:
      if (type == 1) {
        a.severity *= 0.4;
        a.recommendation = "CPU usage expected during compilation";
      }
      if (type == 4) {
        a.severity *= 0.5;
        a.recommendation = "Disk I/O normal for compilation";
      }
      break;
    default:
      break;
  }
  // A load the state explains is proposed all the same, so that an open
  // decision on it goes on, but it is no sample at the limit: a build keeps
  // every core at its limit and would otherwise raise a bottleneck alarm for
  // every long compile, while the analysis itself calls the load expected.
  if (propose) {
    SubmitBottleneckAnalysis(proposal ? &*proposal : nullptr, expected && StateExplainsTheLoad(state, type),
                             asker == BottleneckAsker::kEngine);
  }

  if (threshold_manager_) {
    const ThresholdSet cpu = threshold_manager_->GetThreshold("CPU", "utilization_percent", state);
    if (m.cpu_usage < cpu.GetAdjustedWarning() && type == 1) {
      a.severity *= 0.3;
      a.recommendation = "CPU usage within adaptive thresholds";
    }
    const ThresholdSet memory = threshold_manager_->GetThreshold("Memory", "utilization_percent", state);
    if (m.memory_usage < memory.GetAdjustedWarning() && type == 2) {
      a.severity *= 0.4;
      a.recommendation = "Memory usage within adaptive thresholds";
    }
  }

  if (a.severity > 50 && ensemble_voter_) {
    const double c = GetMLConfidence();
    if (c < 0.5) {
      a.severity *= c + 0.5;
      AppendNote(a.recommendation, " (ML confidence: " + std::to_string(IntegerPart(c * 100)) + "%)");
    }
  }

  if (pattern_memory_ && found && total_samples_.load() > 1000) {
    if (GetLearningStatus().totalAnomaliesDetected < 5 && a.severity < 70) {
      a.severity *= 0.7;
      AppendNote(a.recommendation, " (Historical data shows this is normal)");
    }
  }

  const double lstm_accuracy = lstm_network_ ? lstm_network_->GetAccuracy() : 0.0;
  if (const auto score = AnalysisConfidenceScore(lstm_accuracy, lstm_network_ ? 0.5 : 0.0, 0.0)) {
    if (*score / 100.0 < 0.3) {
      a.severity *= 0.5;
      AppendNote(a.recommendation, " (Low confidence - monitoring)");
    }
  }

  if (a.contributing_factors.empty() && found) a.contributing_factors.push_back(KindOf(type).cause);
  a.recommendation = LimitAnalysisText(std::move(a.recommendation));
  for (std::string& cause : a.contributing_factors) cause = LimitAnalysisText(std::move(cause));
  return a;
}

// Defined beside the engine's assessment: the predictor's library sits
// below the engine's and cannot reach it.
FailurePrediction FailurePredictor::PredictComponentFailure(const StateMetrics& metrics,
                                                            const std::string& component) const {
  CHEEngine& engine = engine_ != nullptr ? *engine_ : CHEEngine::GetInstance();
  return engine.PredictFailureIntelligent(metrics, component);
}

FailurePrediction CHEEngine::PredictFailureIntelligent(const StateMetrics& m, const std::string& component) {
  return PredictFailure(m, component, true);
}

FailurePrediction CHEEngine::PredictFailure(const StateMetrics& m, const std::string& component, bool propose) {
  FailurePrediction r;
  r.component_id = component;
  double p = 0.0;
  double c = 0.5;
  r.time_to_failure_hours = 8760;

  if (component == "CPU") {
    if (m.cpu_temperature > 90) {
      p = 0.8;
      r.time_to_failure_hours = 168;
      r.warning_factors.push_back("Critical temperature");
    } else if (m.cpu_temperature > 80) {
      p = 0.4;
      r.time_to_failure_hours = 720;
      r.warning_factors.push_back("High temperature");
    }
  } else if (component == "Memory") {
    if (m.memory_usage > 95) {
      p = 0.3;
      r.time_to_failure_hours = 1440;
      r.warning_factors.push_back("Memory pressure");
    }
  } else if (component == "GPU") {
    if (m.gpu_temperature > 85) {
      p = 0.5;
      r.time_to_failure_hours = 720;
      r.warning_factors.push_back("GPU overheating");
    }
  }

  if (lstm_network_ && lstm_network_->HasTrainedModel()) {
    // The model scores in percent of its learned threshold.
    const double a = lstm_network_->PeekAnomalyScore(m) / 100.0;
    if (a < 0.3 && p > 0.5) {
      p *= 0.7;
      c *= 0.8;
      r.warning_factors.push_back("ML models show normal patterns");
    }
    if (a > 0.7 && p > 0.3) {
      p = std::min(p * 1.3, 0.95);
      c = std::min(c * 1.2, 0.95);
      r.risk_factors.push_back("ML models detect abnormal patterns");
    }
  }

  const SystemState state = state_detector_ ? state_detector_->GetCurrentState() : SystemState::IDLE;
  if (component == "CPU" && (state == SystemState::GAMING || state == SystemState::COMPILING) &&
      m.cpu_temperature > 70 && m.cpu_temperature < 85) {
    p *= 0.6;
    r.warning_factors.push_back("Temperature elevated but normal for workload");
  }
  if (component == "CPU" && state == SystemState::IDLE && m.cpu_temperature > 70) {
    p = std::min(p * 1.5, 0.95);
    r.risk_factors.push_back("High temperature during idle state");
  }
  if (component == "GPU" && state == SystemState::GAMING && p < 0.5) {
    p *= 0.5;
    r.warning_factors.push_back("GPU stress normal for gaming");
  }

  if (p > 0.6) {
    if (const auto opinion = AskPipelineAboutFailureRisk(component, p, state); opinion && !opinion->alert_generated) {
      p *= 0.5;
      c *= 0.6;
      r.warning_factors.push_back(opinion->monitor ? "Pipeline validation: monitoring required"
                                                   : "Pipeline validation: low risk");
    }
  }

  if (p > 0.3) {
    const double lstm_accuracy = lstm_network_ ? lstm_network_->GetAccuracy() : 0.0;
    if (const auto score = AnalysisConfidenceScore(lstm_accuracy, lstm_network_ ? 0.5 : 0.0,
                                                   pattern_memory_ ? 0.5 : 0.0)) {
      c = *score / 100.0;
      if (c < 0.3) {
        p *= 0.7;
        r.warning_factors.push_back("Low ML confidence - needs more data");
      }
    }
  }

  if (ProgressPercent(GetLearningStatus()) > 50) {
    if (const auto counts = FeedbackPositiveCounts(); counts && counts->first > counts->second && p < 0.7) {
      p *= 0.7;
      r.warning_factors.push_back("Adjusted based on feedback learning");
    }
  }

  std::optional<ComponentBaseline> baseline;
  {
    std::lock_guard lock(baselines_mutex_);
    if (const auto it = learned_baselines_.find(component + "_health"); it != learned_baselines_.end()) {
      baseline = it->second;
    }
  }
  if (baseline && baseline->count > 500) {
    const double h = 100.0 - 100.0 * p;
    const double ratio = baseline->std_dev > 0 ? std::abs(h - baseline->mean) / baseline->std_dev : 0.0;
    if (baseline->std_dev <= 0 || ratio < 2) {
      p *= 0.8;
      r.warning_factors.push_back("Within baseline normal range");
    } else if (ratio > 3) {
      p = std::min(p * 1.2, 0.95);
      r.risk_factors.push_back("Significant deviation from baseline");
    }
  }

  r.failure_probability = p;
  r.confidence = c;
  if (propose && p >= 0.35) SubmitProposal(MakeFailureRiskProposal(r, AnalysisTicks()));
  return r;
}

SystemHealthReport CHEEngine::GenerateIntelligentHealthReport(const StateMetrics& m) {
  SystemHealthReport r;
  r.cpu_health = 100 - 0.3 * m.cpu_usage;
  if (m.cpu_temperature > 70) r.cpu_health -= 2 * (m.cpu_temperature - 70);
  r.memory_health = 100 - 0.3 * m.memory_usage;
  r.gpu_health = 100 - 0.3 * m.gpu_usage;
  if (m.gpu_temperature > 70) r.gpu_health -= 2 * (m.gpu_temperature - 70);
  r.storage_health = (m.disk_read_speed > 100 || m.disk_write_speed > 100) ? 80 : 100;
  r.network_health = 90;
  const double t = std::max(m.cpu_temperature, m.gpu_temperature);
  r.thermal_health = t > 80 ? 30 : t > 70 ? 60 : t > 60 ? 80 : 95;

  const double overall = 0.25 * r.cpu_health + 0.2 * r.memory_health + 0.2 * r.gpu_health + 0.15 * r.storage_health +
                         0.1 * r.network_health + 0.1 * r.thermal_health;
  r.overall_health = overall;
  r.system_status = overall < 30 ? 4 : overall < 50 ? 3 : overall < 70 ? 2 : overall < 85 ? 1 : 0;

  const std::pair<const char*, double> parts[] = {
      {"CPU", r.cpu_health}, {"Memory", r.memory_health}, {"GPU", r.gpu_health}, {"Thermal", r.thermal_health}};
  for (const auto& [name, health] : parts) {
    if (health < 70) {
      r.degrading_components.emplace_back(name);
      BRENMOOR_LOG(CheEngine, Info, std::string("[DEGRADATION DETECTED] ") + name + " health at " + Default(health) + "%");
    }
  }
  for (const auto& [name, health] : parts) {
    if (health < 30) r.critical_components.emplace_back(name);
  }
  r.degradation_rate = (100 - overall) / 100;

  for (const std::string& name : r.critical_components) {
    r.recommendations.push_back("CRITICAL: Immediate attention needed for " + name);
  }
  for (const std::string& name : r.degrading_components) {
    r.recommendations.push_back("WARNING: Monitor degradation in " + name);
  }
  if (!r.degrading_components.empty() || overall < 70) {
    BRENMOOR_LOG(CheEngine, Info, "\n[SYSTEM DEGRADATION ANALYSIS]");
    BRENMOOR_LOG(CheEngine, Info, "Overall System Health: " + Fixed1(overall) + "%");
    BRENMOOR_LOG(CheEngine, Info, "Degradation Rate: " + Default(r.degradation_rate * 100) + "% per day");
    BRENMOOR_LOG(CheEngine, Info, "Components Degrading: " + std::to_string(r.degrading_components.size()));
    if (!r.critical_components.empty()) BRENMOOR_LOG(CheEngine, Info, "WARNING: IMMEDIATE MAINTENANCE REQUIRED!");
  }

  const LearningStatus status = GetLearningStatus();
  const double progress = ProgressPercent(status);
  if (progress < 25) {
    r.recommendations.emplace_back("AI system still learning - assessment improving over time");
  } else if (progress > 75) {
    r.recommendations.emplace_back("AI models well-trained - high confidence in assessment");
  }

  if (ensemble_voter_) {
    const double c = GetMLConfidence();
    const double w = progress > 50 ? 0.4 : 0.2;
    r.overall_health = (1 - w) * overall + w * (100 - 100 * c);
    r.recommendations.push_back("Ensemble confidence: " + std::to_string(IntegerPart(100 * c)) + "%");
  }

  const SystemState state = state_detector_ ? state_detector_->GetCurrentState() : SystemState::IDLE;
  r.recommendations.push_back("Learning Progress: " + std::to_string(IntegerPart(progress)) + "%");
  r.recommendations.push_back("Patterns Learned: " +
                              std::to_string(pattern_memory_ ? pattern_memory_->GetPatternCount() : 0u));
  r.recommendations.push_back("False Positive Rate: " +
                              std::to_string(IntegerPart((1 - status.confidenceScore) * 100)) + "%");
  r.recommendations.push_back("Current State: " + SystemStateName(static_cast<std::int32_t>(state)));

  if (failure_predictor_) {
    for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
      // The report reads the assessments; proposing is theirs, and the
      // worker's periodic run has just proposed each of them once.
      const FailurePrediction prediction = PredictFailure(m, name, false);
      const double p = prediction.failure_probability;
      if (p > 0.3) {
        r.recommendations.push_back(std::string(name) + ": " + prediction.recommendation + " (Risk: " +
                                    std::to_string(IntegerPart(p * 100)) + "%, " + "Confidence: " +
                                    std::to_string(IntegerPart(prediction.confidence * 100)) + "%)");
        if (p > 0.6) {
          r.critical_components.emplace_back(name);
        } else if (p > 0.4) {
          r.degrading_components.emplace_back(name);
        }
      }
    }
  }

  if (bottleneck_analyzer_) {
    const BottleneckAnalysis bottleneck = AnalyzeBottlenecks(m, BottleneckAsker::kReportOnly);
    if (bottleneck.severity > 30) {
      r.recommendations.push_back("Bottleneck: " + bottleneck.component + " (" +
                                  std::to_string(IntegerPart(bottleneck.severity)) + "% severity)");
      if (!bottleneck.recommendation.empty()) r.recommendations.push_back(bottleneck.recommendation);
    }
  }

  const double lstm_accuracy = lstm_network_ ? lstm_network_->GetAccuracy() : 0.0;
  if (const auto score = AnalysisConfidenceScore(lstm_accuracy, lstm_network_ ? 0.5 : 0.0, 0.0)) {
    r.recommendations.push_back("Assessment confidence: " + std::to_string(IntegerPart(*score)) + "%");
  }
  return r;
}

// The confidence calculator's, the alert pipeline's and the feedback
// learner's parts in the analyses; each answers nothing while its component
// is absent, and the analysis skips the step.
std::optional<double> CHEEngine::AnalysisConfidenceScore(double lstm_confidence, double neural_confidence,
                                                        double pattern_confidence) {
  if (!confidence_calculator_) return std::nullopt;
  // The analyses hold the models' confidences as fractions (an accuracy of
  // 0.85, 0.5 for a model that is present); the calculator weighs percents.
  ConfidenceSignals signals;
  signals.lstm_confidence = lstm_confidence * 100.0;
  signals.neural_confidence = neural_confidence * 100.0;
  signals.pattern_confidence = pattern_confidence * 100.0;
  return confidence_calculator_->Calculate(signals).score;
}

std::optional<CHEEngine::PipelineOpinion> CHEEngine::AskPipelineAboutFailureRisk(const std::string& component,
                                                                                  double probability,
                                                                                  SystemState state) {
  if (!alert_pipeline_) return std::nullopt;
  PipelineInput input;
  input.component_type = component;
  input.component_id = component;
  input.deviation_percent = 100.0 * probability;
  input.z_score = 2.0 * probability;
  input.correlated_signals = 1;
  input.context_state = static_cast<std::int32_t>(state);
  input.models_total = 5;
  const PipelineResult result = alert_pipeline_->Process(input);
  return PipelineOpinion{result.alert_generated, result.monitor};
}

std::optional<std::pair<std::int64_t, std::int64_t>> CHEEngine::FeedbackPositiveCounts() {
  if (!feedback_learning_) return std::nullopt;
  const FeedbackStatistics statistics = feedback_learning_->GetStatistics();
  return std::make_pair<std::int64_t, std::int64_t>(statistics.false_positives, statistics.true_positives);
}

std::int64_t CHEEngine::AnalysisUnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
}

std::int64_t CHEEngine::AnalysisTicks() const { return StateMetrics::TicksOf(runtime_->SystemNow()); }

}  // namespace Brenmoor::CHE
