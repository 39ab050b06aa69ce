// The worker's periodic analyses: a bottleneck, a component failure risk or
// a loss of health, graded into early warnings and alerts.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

#include "Core/che/che_periodic_analyses.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

// Runs three analyses on one set of current metrics and grades their results into early warnings
// and alerts. The Grade functions do not touch the engine: they take an analysis result, a source
// of ids and a time, and return the findings, so the bands can be followed from their arguments
// alone. The Run methods fetch the analysis, call the matching Grade function and pass its
// findings to Deliver, which gives them to the engine. An analysis whose component is absent is
// skipped without affecting the others.
std::string Fixed1(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(1) << value;
  return out.str();
}

// Uses the stream's default format, six significant digits without padding: 66.66666 becomes
// 66.6667 and 65.0 becomes 65. The classic locale keeps the decimal point whatever locale the
// program has set.
std::string Default(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

void Debug(const std::string& message) { BRENMOOR_LOG(CheEngine, Debug, message); }

// An early warning made from an alert candidate that is not (yet) strong
// enough to be raised.
CHEEngine::PotentialAnomaly WarningFrom(const CHEEngine::AnomalyReport& report, const char* detector) {
  // Copies what a warning and its report have in common, the id included. Description, deviation,
  // threshold and details are left for the caller, since they depend on the band.
  CHEEngine::PotentialAnomaly w;
  w.id = report.id;
  w.detector = detector;
  w.component_type = report.component_type;
  w.component_id = report.component_id;
  w.score = report.score;
  w.confidence = report.confidence;
  w.timestamp = report.timestamp;
  w.severity = report.severity;
  w.metric_name = report.metric_name;
  return w;
}

// The lines a health alert carries: the overall figure and every component
// the report names as critical or degrading. The alert filter wants two
// lines, so a loss of health backed by a failing component gets through
// and a lone overall figure does not.
std::vector<std::string> HealthEvidence(const SystemHealthReport& r) {
  std::vector<std::string> lines;
  // The longest double printed with %f has a little over 300 characters, so 512 bytes hold the
  // line without a cut. A health of 72.5 reads "System health: 72.500000%".
  char line[512];
  std::snprintf(line, sizeof line, "System health: %f%%", r.overall_health);
  lines.emplace_back(line);
  for (const std::string& name : r.critical_components) lines.push_back("Critical component: " + name);
  for (const std::string& name : r.degrading_components) lines.push_back("Degrading component: " + name);
  return lines;
}

}  // namespace

// Severity runs from 0 to 100 and the scores from 0 to 1. Up to 50 there is no finding, above 50
// and below 85 a warning, and from 85 on an alert. No severity gives both.
AnalysisFindings GradeBottleneck(const BottleneckAnalysis& a, double learning_confidence, const AnomalyIdSource& new_id,
                                 std::int64_t now) {
  AnalysisFindings findings;
  const double s = a.severity;
  if (s > 50 && s <= 70) {
    CHEEngine::PotentialAnomaly w;
    w.id = new_id();
    w.detector = "BOTTLENECK_ANALYZER";
    w.metric_name = "bottleneck";
    w.component_type = a.component;
    w.component_id = a.component;
    w.description = "[BOTTLENECK ANALYZER] " + a.component + " showing moderate bottleneck: " + Fixed1(s) + "% severity";
    w.score = s / 100;
    // Moderate bottlenecks carry a little less confidence than the learning state: 0.8 becomes
    // 0.72.
    w.confidence = 0.9 * learning_confidence;
    // The deviation is the distance still missing to the threshold, not the distance beyond it: a
    // severity of 60 gives 0.7 - 0.6 = 0.1.
    w.deviation = 0.7 - s / 100;
    w.threshold = 0.7;
    w.timestamp = now;
    w.severity = "low";
    if (!a.recommendation.empty()) w.details.push_back(a.recommendation);
    Debug("[CHE Early Warning] " + w.description);
    findings.warnings.push_back(std::move(w));
  } else if (s > 70) {
    // The report is built for the whole range above 70, because the band below 85 derives its
    // warning from it and the band above raises it as it is.
    CHEEngine::AnomalyReport report;
    report.id = new_id();
    report.component_type = a.component;
    report.component_id = a.component;
    report.score = s / 100;
    report.confidence = learning_confidence;
    // The outer test is the strictest: 95 is critical, 85 is a warning and 75 a notice. Changing
    // the order would let the lower limit swallow the higher one.
    report.severity = s > 90 ? "critical" : s > 80 ? "warning" : "notice";
    report.description = "[BOTTLENECK ANALYZER] System bottleneck detected in " + a.component;
    report.metric_name = "bottleneck";
    report.recommendation = a.recommendation;
    report.evidence = a.contributing_factors;
    report.timestamp = now;
    // A severity of 75 ends as a warning with a deviation of 0.85 - 0.75 = 0.1, and the report
    // itself is dropped after its evidence has been copied.
    if (s < 85) {
      CHEEngine::PotentialAnomaly w = WarningFrom(report, "BOTTLENECK_ANALYZER");
      w.description = "[EARLY WARNING] " + report.description;
      w.deviation = 0.85 - report.score;
      w.threshold = 0.85;
      w.details = report.evidence;
      findings.warnings.push_back(std::move(w));
    } else {
      findings.alerts.push_back(std::move(report));
    }
  }
  return findings;
}

// Health falls from 100 as things get worse, so scores are its complement. From 85 up there is no
// finding, from 70 a warning, from 60 an alert and a warning, and below 60 an alert alone. A
// health that is NaN fails each test and yields nothing.
AnalysisFindings GradeHealthReport(const SystemHealthReport& r, const AnomalyIdSource& new_id, std::int64_t now) {
  AnalysisFindings findings;
  const double h = r.overall_health;
  if (!r.degrading_components.empty()) {
    Debug("[DEGRADATION SCORER] Detected " + std::to_string(r.degrading_components.size()) + " degrading components");
    for (const std::string& name : r.degrading_components) Debug("  - " + name);
  }
  // Each band includes its lower limit and excludes its upper one, so 70 is still a warning and 85
  // is healthy.
  if (h >= 70 && h < 85) {
    CHEEngine::PotentialAnomaly w;
    w.id = new_id();
    w.detector = "DEGRADATION_SCORER";
    w.metric_name = "health_score";
    w.component_type = "System";
    w.component_id = "System";
    w.description = "[DEGRADATION SCORER] System showing signs of degradation: " + Fixed1(h) + "% health remaining";
    w.score = (100 - h) / 100;
    w.confidence = 0.7;
    // At a health of 80 the score is 0.2 and the deviation 0.1, which is what is left before the
    // threshold of 0.3.
    w.deviation = 0.3 - w.score;
    w.threshold = 0.3;
    w.timestamp = now;
    w.severity = "notice";
    char line[512];
    std::snprintf(line, sizeof line, "System health: %f%%", h);
    w.details.emplace_back(line);
    Debug("[CHE Early Warning] " + w.description);
    findings.warnings.push_back(std::move(w));
  } else if (h >= 50 && h < 70) {
    Debug("[DEGRADATION SCORER] Moderate degradation detected: " + Default(h) + "% health");
    CHEEngine::AnomalyReport report;
    report.id = new_id();
    report.component_type = "System";
    report.component_id = "System";
    report.metric_name = "health_score";
    report.score = 1 - h / 100;
    report.confidence = 0.8;
    report.severity = "notice";
    report.description = "[DEGRADATION SCORER] System health degradation detected";
    report.recommendation = "Check component health metrics";
    // The evidence lists the failing components by name. With only the overall figure it would
    // have a single line, too few for the alert filter.
    report.evidence = HealthEvidence(r);
    report.timestamp = now;
    // Pushed as a copy, not moved, because the warning below is still made from this report.
    findings.alerts.push_back(report);
    // A health of 65 gives an alert with a score of 0.35 and also a warning with a deviation of
    // 0.25. Both carry the same id, so they can be recognised as one event.
    if (h >= 60) {
      CHEEngine::PotentialAnomaly w = WarningFrom(report, "DEGRADATION_SCORER");
      w.description = "[EARLY WARNING] " + report.description;
      w.deviation = 0.6 - report.score;
      w.threshold = 0.6;
      findings.warnings.push_back(std::move(w));
    }
  } else if (h < 50) {
    // Reached below 50, the only health band graded critical: a health of 40 gives a score of 0.6.
    Debug("[DEGRADATION SCORER] CRITICAL: System health at " + Default(h) + "%!");
    CHEEngine::AnomalyReport report;
    report.id = new_id();
    report.component_type = "System";
    report.component_id = "System";
    report.metric_name = "health_score";
    report.score = 1 - h / 100;
    report.confidence = 0.9;
    report.severity = "critical";
    report.description = "[CRITICAL] Severe system degradation detected";
    report.recommendation = "Immediate maintenance required";
    report.evidence = HealthEvidence(r);
    report.timestamp = now;
    findings.alerts.push_back(std::move(report));
  }
  return findings;
}

// Sorts a prediction by probability and confidence together. A strong one becomes a warning or an
// alert depending on its urgency, a middling one a warning with fewer details, and the rest at
// most a log line. At most one finding comes out of a call.
AnalysisFindings GradeFailurePrediction(const std::string& name, const FailurePrediction& r,
                                        const AnomalyIdSource& new_id, std::int64_t now) {
  AnalysisFindings findings;
  const double p = r.failure_probability;
  const double c = r.confidence;
  const std::int32_t hours = r.time_to_failure_hours;
  // Both limits must be exceeded. A probability of 0.9 with a confidence of 0.6 is not strong and
  // takes the early-warning branch below.
  const bool strong = p > 0.6 && c > 0.65;

  if (p > 0.4 && c > 0.5 && !strong) {
    CHEEngine::PotentialAnomaly w;
    w.id = new_id();
    w.detector = "FAILURE_PREDICTOR";
    w.metric_name = "failure_probability";
    w.component_type = name;
    w.component_id = r.component_id;
    w.description = "[FAILURE PREDICTOR] " + name + " showing early warning signs: " + Fixed1(p * 100) + "% failure risk";
    // The hours are named only when they are under a week (168), where such a figure is near
    // enough to be of use.
    if (hours < 168) w.description += " (estimated " + std::to_string(hours) + " hours)";
    w.score = p;
    w.confidence = c;
    w.deviation = 0.6 - p;
    w.threshold = 0.6;
    w.timestamp = now;
    w.severity = "medium";
    // Takes the first three risk factors in the order given, or fewer if there are not so many.
    for (std::size_t i = 0; i < r.risk_factors.size() && i < 3; ++i) w.details.push_back(r.risk_factors[i]);
    Debug("[CHE Early Warning] " + w.description);
    findings.warnings.push_back(std::move(w));
    return findings;
  }

  if (strong) {
    std::string urgency;
    std::string severity;
    // Tested before the probability, so a failure flagged as imminent is critical even at a
    // probability of 0.65. Otherwise it takes more than 0.8 to be critical.
    if (r.failure_imminent || hours < 24) {
      urgency = "IMMINENT (< 24 hours)";
      severity = "critical";
    } else if (p > 0.8) {
      urgency = "HIGH RISK";
      severity = "critical";
    } else {
      urgency = "EARLY WARNING (< 1 week)";
      severity = "warning";
    }
    std::string outlook;
    if (hours > 0 && c > 0.65) {
      // The first limit that fits decides, and each excludes its own value: 200 hours read as 1-2
      // weeks, 336 already as 2-4 weeks. The limits are 7, 14, 30, 90 and 180 days.
      outlook = hours < 168    ? "failure risk: < 1 week"
                : hours < 336  ? "failure risk: 1-2 weeks"
                : hours < 720  ? "failure risk: 2-4 weeks"
                : hours < 2160 ? "degradation: 1-3 months"
                : hours < 4320 ? "degradation: 3-6 months"
                               : "long-term degradation trend";
    } else if (hours <= 0) {
      outlook = (p > 0.7 && c > 0.6) ? "significant degradation detected" : "performance degradation observed";
    }
    // Kept apart from the report, because the log lines further down still need it after the
    // report has been moved into the findings.
    const std::string headline = "[" + urgency + "] " + name + " " + outlook;

    CHEEngine::AnomalyReport report;
    report.id = new_id();
    report.component_type = name;
    report.component_id = r.component_id;
    report.metric_name = "failure_probability";
    report.score = p;
    report.confidence = c;
    report.severity = severity;
    report.description = headline;
    if (!r.failure_mode.empty()) report.description += " (" + r.failure_mode + ")";
    report.recommendation = r.recommendation;
    report.evidence = r.risk_factors;
    // Warning factors and recommended actions have no fields of their own in the report. They
    // follow the risk factors in the evidence, each with a prefix that tells them apart.
    for (const std::string& sign : r.warning_factors) report.evidence.push_back("WARNING: " + sign);
    for (const std::string& action : r.recommended_actions) report.evidence.push_back("???? " + action);
    report.timestamp = now;

    // The route depends on the text chosen above: the wording of the urgency decides between
    // warning and alert. Rewording it without changing this test would turn such warnings into
    // alerts.
    if (urgency.find("EARLY WARNING") != std::string::npos) {
      CHEEngine::PotentialAnomaly w = WarningFrom(report, "FAILURE_PREDICTOR");
      w.description = report.description;
      w.timestamp = now;
      w.deviation = 0.6 - report.score;
      w.threshold = 0.6;
      // The warning counts as validated only when the prediction also shows a positive degradation
      // rate.
      w.validated = r.degradation_rate > 0;
      w.details = report.evidence;
      findings.warnings.push_back(std::move(w));
      Debug("\n[CHE EARLY WARNING] " + headline);
      Debug("[CHE EARLY WARNING] Probability: " + Fixed1(p * 100) + "%");
      Debug("[CHE EARLY WARNING] Confidence: " + Default(c * 100) + "%");
      Debug("[CHE EARLY WARNING] Action: " + r.recommendation);
    } else {
      findings.alerts.push_back(std::move(report));
      Debug("\n[CHE ALERT CREATED] " + headline);
      Debug("[CHE ALERT] Probability: " + Fixed1(p * 100) + "%");
      Debug("[CHE ALERT] Confidence: " + Default(c * 100) + "%");
      Debug("[CHE ALERT] Action: " + r.recommendation);
    }
    return findings;
  }

  // What is left here has too little probability or confidence for a finding, such as 0.55 with a
  // confidence of 0.4. It is logged above 0.2 and passed over in silence otherwise.
  if (p > 0.2) {
    Debug("[CHE Learning] " + name + " showing minor deviation " + "(prob=" + Fixed1(p * 100) +
          "%, conf=" + Fixed1(c * 100) + "%) - monitoring only");
  }
  return findings;
}

namespace {

// Alerts go out before warnings are stored. This matters for a health from 60 up to 70, where both
// exist under one id.
void Deliver(CHEEngine& engine, const AnalysisFindings& findings) {
  for (const auto& alert : findings.alerts) engine.EmitAlert(alert);
  for (const auto& warning : findings.warnings) engine.StorePotentialAnomaly(warning);
}

}  // namespace

// Each runs the analysis on this engine, which in the service is the
// process-wide one that the analyzer members ask.
void CHEEngine::RunBottleneckAnalysis(const StateMetrics& metrics) {
  if (!bottleneck_analyzer_) return;
  const BottleneckAnalysis analysis = AnalyzeBottlenecks(metrics, BottleneckAsker::kEngine);
  // The id source is called while grading runs, so the lambda does not outlive this call. An id is
  // drawn only when a finding is made.
  Deliver(*this, GradeBottleneck(analysis, GetLearningStatus().confidenceScore, [this] { return GenerateAnomalyId(); },
                                 AnalysisUnixSeconds()));
}

void CHEEngine::RunFailurePrediction(const StateMetrics& metrics) {
  if (!failure_predictor_) return;
  // Each component is predicted, graded and delivered before the next, so several of them can give
  // findings in one round. The name is also the component type in the finding.
  for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
    const FailurePrediction prediction = failure_predictor_->PredictComponentFailure(metrics, name);
    Deliver(*this, GradeFailurePrediction(name, prediction, [this] { return GenerateAnomalyId(); },
                                          AnalysisUnixSeconds()));
  }
}

void CHEEngine::RunDegradationAnalysis(const StateMetrics& metrics) {
  if (!degradation_scorer_) return;
  const SystemHealthReport report = GenerateIntelligentHealthReport(metrics);
  Deliver(*this, GradeHealthReport(report, [this] { return GenerateAnomalyId(); }, AnalysisUnixSeconds()));
}

// Runs on the calling thread, one analysis after the other, and returns when the last finding has
// been delivered.
void CHEEngine::RunPeriodicAnalyses() {
  // Fetched once and shared by all three analyses, so their findings describe the same moment.
  const StateMetrics metrics = GetCurrentMetrics();
  BRENMOOR_LOG(CheEngine, Debug, "\n[CHE INTELLIGENT ANALYSIS] Running system analysis...");
  BRENMOOR_LOG(CheEngine, Debug, "[CHE] Running bottleneck detection...");
  RunBottleneckAnalysis(metrics);
  BRENMOOR_LOG(CheEngine, Debug, "[CHE] Running failure prediction...");
  RunFailurePrediction(metrics);
  BRENMOOR_LOG(CheEngine, Debug, "[CHE] Running system degradation analysis...");
  RunDegradationAnalysis(metrics);
  BRENMOOR_LOG(CheEngine, Debug, "[CHE INTELLIGENT ANALYSIS] Analysis complete\n");
}

}  // namespace Brenmoor::CHE
