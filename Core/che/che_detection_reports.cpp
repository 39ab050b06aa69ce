/*
 * Turns detector scores and raw readings into worded findings with a severity, a score and a
 * confidence. Each Build function first tests its input against a band and returns an empty result
 * outside it; inside, it writes the texts and derives the confidence from the baseline, the score
 * or both. The early warnings for heat, memory, storage and network start from one shared helper,
 * while process and disk findings are split by strength into a potential anomaly or an alert.
 * ScoreAgainstOwnHistory goes the other way and computes a score from a series of readings. The
 * functions share no mutable state, so the order of calls does not matter.
 */
#include "Core/che/che_detection_reports.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor::CHE {
namespace {

using PotentialAnomaly = CHEEngine::PotentialAnomaly;
using brenmoor::text::FixedSix;
using ComponentBaseline = CHEEngine::ComponentBaseline;

// The weighted sums passed in can leave this range at both ends: a thermal sum of 1.0 comes out as
// 0.99, and a memory sum of 0 as 0.1.
double ClampConfidence(double confidence) { return std::max(std::min(confidence, 0.99), 0.1); }


// The fields every early warning shares.
PotentialAnomaly EarlyWarning(const std::string& detector, const std::string& type, const std::string& id,
                              double score) {
  PotentialAnomaly warning;
  warning.detector = detector;
  warning.component_type = type;
  warning.component_id = id;
  warning.score = score;
  warning.threshold = 0.5;
  // What is still missing to the threshold. The callers' bands keep their scores within 0 to 0.5,
  // so this does not turn negative; a new caller has to keep to that range too.
  warning.deviation = 0.5 - score;
  // A memory reading of 80 % scores 0.25 and is "low"; 84 % scores 0.35 and is "medium".
  warning.severity = score > 0.3 ? "medium" : "low";
  return warning;
}

// Picks the phrase by component type, then by metric, with a general phrase per type for metrics
// it has no wording for. Notes such as "thermal throttling risk" depend on fixed limits of the
// value alone, not on the baseline or the score.
std::string LstmBaseText(const LstmReportInput& in) {
  const std::string& type = in.component_type;
  const std::string& id = in.component_id;
  const std::string& metric = in.metric_name;
  const double v = in.value;
  // The baseline mean is quoted only from the eleventh sample on; before that the text gives the
  // current value alone.
  const std::string suffix = " (current: " + IntegerText(v) +
                             (in.baseline_count < 11 ? ")" : ", normal: " + IntegerText(in.baseline_mean) + ")");
  const bool has_normal = in.baseline_count >= 11 && in.baseline_mean >= 0;
  // Unlike the suffix above, this one puts the unit behind each number and also leaves out a
  // negative mean: 45 against a mean of 12 gives " (current: 45%, normal: 12%)".
  auto process_suffix = [&](const std::string& unit) {
    return " (current: " + IntegerText(v) + unit +
           (has_normal ? ", normal: " + IntegerText(in.baseline_mean) + unit + ")" : ")");
  };

  if (type == "Process") {
    if (metric == "pid") {
      if (id == "System interrupts" || id == "System Idle Process") return "system-level activity pattern anomaly";
      return "abnormal behavior pattern for " + id;
    }
    if (metric == "cpu_usage") {
      if (id == "System interrupts") {
        return "interrupt handling overhead" + process_suffix("%") + " - check Device Manager for problematic drivers";
      }
      return id + " CPU usage" + process_suffix("%");
    }
    if (metric == "memory_mb") return "memory usage for " + id + process_suffix(" MB");
    return metric + " for " + id;
  }
  if (type == "CPU") {
    if (metric == "utilization_percent") {
      return "CPU utilization" + suffix + "%" + (v > 90 ? " - system under heavy load" : "");
    }
    if (metric == "temperature") return "CPU temperature" + suffix + "??C" + (v > 80 ? " - thermal throttling risk" : "");
    return "CPU " + metric + suffix;
  }
  if (type == "Memory") {
    if (metric == "utilization_percent") {
      std::string text = "memory utilization" + suffix + "%";
      if (v > 90) {
        text += " - critical memory pressure";
      } else if (v > 80) {
        text += " - high memory usage";
      }
      return text;
    }
    if (metric == "available_mb") return "available memory" + suffix + " MB" + (v < 500 ? " - low memory warning" : "");
    return "memory " + metric + suffix;
  }
  if (type == "GPU") {
    if (metric == "utilization_percent") {
      return "GPU utilization" + suffix + "%" + (v > 95 ? " - GPU at maximum capacity" : "");
    }
    if (metric == "temperature") return "GPU temperature" + suffix + "??C" + (v > 85 ? " - thermal limit approaching" : "");
    if (metric == "memory_used_mb") return "GPU memory usage" + suffix + " MB";
    return "GPU " + metric + suffix;
  }
  if (type == "Disk") {
    if (metric == "queue_length") {
      return "disk queue length for " + id + suffix + (v > 10 ? " - disk bottleneck detected" : "");
    }
    if (metric == "response_time_ms") {
      return "disk response time for " + id + suffix + " ms" + (v > 100 ? " - slow disk performance" : "");
    }
    if (metric == "utilization_percent") {
      return "disk utilization for " + id + suffix + "%" + (v > 95 ? " - disk saturated" : "");
    }
    return "disk " + metric + " for " + id + suffix;
  }
  if (type == "Network") {
    if (metric == "bytes_sent" || metric == "bytes_recv") {
      // Scaled before both the text and the limit, so 157,286,400 reads as 150 MB/s and gets the
      // high activity note.
      const double mb = v / 1048576;
      return "network traffic on " + id + " (" + IntegerText(mb) + " MB/s)" + (mb > 100 ? " - high network activity" : "");
    }
    if (metric == "packets_lost") return "packet loss on " + id + suffix + (v > 0 ? " - network quality issue" : "");
    return "network " + metric + " for " + id + suffix;
  }
  // Reached only by a component type that none of the branches above names.
  return metric + " for " + type + " " + id;
}

// Collects lines about the component first and closes with one that grades the score, so the list
// is never empty. The score is on the percent scale here, as in the input, not the 0 to 1 scale of
// the finished report.
std::vector<std::string> LstmDetails(const LstmReportInput& in) {
  std::vector<std::string> details;
  const std::string& type = in.component_type;
  const std::string& metric = in.metric_name;
  const double v = in.value;
  const double s = in.score;
  const std::string iv = IntegerText(v);
  // The id is tested before the type, so interrupt load gets the lines about its cause whatever
  // type it was reported under. An empty cause means that no process is known, and the lines then
  // stay general.
  if (in.component_id == "System interrupts") {
    if (in.cause.empty()) {
      details.push_back("System resource pattern anomaly detected");
      if (s > 30) {
        details.push_back("Multiple processes may be involved");
        details.push_back("Check Task Manager for high resource usage");
      }
    } else {
      const std::string& p = in.cause;
      details.push_back("Process " + p + " showing unusual behavior");
      details.push_back("Resource usage pattern changed from baseline");
      if (s > 30) {
        details.push_back("Check if " + p + " is responding normally");
        details.push_back("Consider restarting " + p + " if issue persists");
      }
    }
  } else if (type == "Process") {
    if (metric == "cpu_usage" && v > 30) details.push_back("Process using " + iv + "% CPU");
    if (metric == "memory_mb" && v > 500) details.push_back("Memory usage: " + iv + " MB");
  } else if (type == "CPU") {
    // Several limits here lie below those in LstmBaseText. At 85 % the CPU already gets the
    // runaway process hint, while the heavy load note in the description starts above 90.
    if (metric == "utilization_percent") {
      details.push_back("CPU load: " + iv + "%");
      if (v > 80) details.push_back("Check for runaway processes");
    } else if (metric == "temperature" && v > 70) {
      details.push_back("Temperature: " + iv + "??C");
      details.push_back("Check cooling system");
    }
  } else if (type == "Memory") {
    if (metric == "utilization_percent" && v > 80) {
      details.push_back("Memory usage: " + iv + "%");
      details.push_back("Consider closing applications or adding RAM");
    } else if (metric == "available_mb" && v < 1000) {
      details.push_back("Only " + iv + " MB available");
    }
  } else if (type == "GPU") {
    if (metric == "utilization_percent" && v > 90) {
      details.push_back("GPU load: " + iv + "%");
      details.push_back("Heavy graphics workload detected");
    } else if (metric == "temperature" && v > 80) {
      details.push_back("GPU temp: " + iv + "??C");
    }
  } else if (type == "Disk") {
    if (metric == "utilization_percent" && v > 90) {
      details.push_back("Disk " + in.component_id + " at " + iv + "% utilization");
    } else if (metric == "queue_length" && v > 5) {
      details.push_back("Disk queue: " + iv + " operations pending");
    }
  } else if (type == "Network") {
    if (metric == "bytes_sent" || metric == "bytes_recv") {
      details.push_back("Traffic: " + IntegerText(v / 1048576) + " MB/s");
    }
  }
  // Both limits are exclusive: 40 is still moderate and 20 still minor.
  if (s > 40) {
    details.push_back("Significant pattern deviation (" + IntegerText(s) + "% anomaly score)");
  } else if (s > 20) {
    details.push_back("Moderate pattern deviation (" + IntegerText(s) + "% anomaly score)");
  } else {
    details.push_back("Minor pattern deviation detected");
  }
  return details;
}

}  // namespace

// Drops the fraction instead of rounding, so 99.9 reads "99" and -0.5 reads "0". Infinities come
// out as the nearest end of the clamped range.
std::string IntegerText(double value) {
  // NaN has to leave here: std::clamp would hand it on unchanged, and converting it to an integer
  // is undefined behaviour.
  if (std::isnan(value)) return "0";
  constexpr double kLow = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  // The largest double below 2^63.
  constexpr double kHigh = 9223372036854774784.0;
  // The clamp must come before the cast, because converting a double outside the 64-bit range is
  // undefined. The top of the range cannot be the integer maximum itself, which as a double rounds
  // up to 2^63 and no longer fits.
  return std::to_string(static_cast<std::int64_t>(std::clamp(std::trunc(value), kLow, kHigh)));
}

// Reports only scores above 5 and up to 50 percent. The negated form of the test also turns away
// NaN, for which every comparison is false.
std::optional<PotentialAnomaly> BuildLstmAnomalyReport(const LstmReportInput& in) {
  const double s = in.score;
  if (!(s > 5 && s <= 50)) return std::nullopt;
  PotentialAnomaly report;
  report.detector = "LSTM_AUTOENCODER";
  report.metric_name = in.metric_name;
  report.component_type = in.component_type;
  report.component_id = in.component_id;
  // The report uses the 0 to 1 scale: an input of 35 becomes a score of 0.35 with a deviation of
  // 0.15. The severity and text limits below still compare the percent value.
  report.score = s / 100;
  report.deviation = 0.5 - s / 100;
  report.threshold = 0.5;
  report.severity = s > 40 ? "medium" : "low";

  const std::string base = LstmBaseText(in);
  const std::string& id = in.component_id;
  const double v = in.value;
  // The same condition as in LstmBaseText, since more than 10 samples means at least 11. Change
  // both together, or descriptions of one report type will differ in when they quote the normal
  // value.
  const bool has_normal = in.baseline_count > 10 && in.baseline_mean >= 0;
  if (in.component_type == "Process" && id == "System interrupts") {
    if (!in.cause.empty()) {
      report.description = in.cause + (s > 30 ? ": High resource usage detected" : ": Abnormal behavior pattern detected");
      // The report is moved to the process held responsible, so its id no longer says "System
      // interrupts". Only the report changes; the input keeps the old id, and LstmDetails relies
      // on that to choose the lines about the cause.
      report.component_id = in.cause;
    } else {
      report.description = s > 30 ? "System: High resource activity detected - checking for cause"
                                  : "System: Abnormal pattern detected - identifying source";
    }
  } else if (in.component_type == "Process") {
    if (in.metric_name == "cpu_usage") {
      // The limits are tested from the top down, so 85 matches "Excessive" before it could match
      // "High". With a usable mean of 20 the text ends in "(current: 85%, normal: 20%)".
      report.description = id + (v > 80 ? ": Excessive CPU usage" : v > 50 ? ": High CPU usage" : ": Unusual CPU pattern") +
                           (has_normal ? " (current: " + IntegerText(v) + "%, normal: " + IntegerText(in.baseline_mean) + "%)"
                                       : " (" + IntegerText(v) + "%)");
    } else if (in.metric_name == "memory_mb") {
      report.description =
          id + (v > 2000 ? ": Excessive memory usage" : v > 1000 ? ": High memory usage" : ": Memory anomaly") +
          (has_normal ? " (current: " + IntegerText(v) + " MB, normal: " + IntegerText(in.baseline_mean) + " MB)"
                      : " (" + IntegerText(v) + " MB)");
    } else {
      report.description = id + ": " + base;
    }
  } else {
    report.description =
        std::string(s > 40 ? "Significant anomaly: " : s > 20 ? "Unusual pattern: " : "Deviation detected: ") + base;
  }
  report.details = LstmDetails(in);

  const double n = static_cast<double>(in.total_samples);
  const double c = static_cast<double>(in.confidence_count);
  // Four parts: samples seen, score, a second sample term that starts at 0.12 and stops growing at
  // 35,000 samples, and the confidence count, capped at 0.1 from 100 on. With 20,000 samples, a
  // score of 25 and a count of 50 the sum is 0.3 + 0.2 + 0.16 + 0.05 = 0.71.
  const double confidence = 0.3 * std::min(n / 10000, 1.0) + 0.4 * std::min(s / 50, 1.0) +
                            0.2 * std::min(n / 100000 + 0.6, 0.95) + (c <= 100 ? c / 1000 : 0.1);
  report.confidence = ClampConfidence(confidence);
  return report;
}

// Warns of a temperature 10 to 50 percent above the component's own mean, as long as it is below
// 85. A reading of 75 against a mean of 60 is 25 percent above, which gives a score of 0.25 and
// severity "low".
std::optional<PotentialAnomaly> BuildThermalWarning(const std::string& component_type, const std::string& component_id,
                                                    double value, const ComponentBaseline& baseline) {
  const double m = baseline.mean;
  // A mean of 0 makes this infinite or NaN. Both fail the band test below, so a baseline without
  // readings yields no warning and needs no check of its own.
  const double pct = (value - m) / m * 100;
  if (!(pct >= 10 && pct <= 50 && value < 85)) return std::nullopt;
  PotentialAnomaly warning = EarlyWarning("Thermal", component_type, component_id, std::min(pct / 100, 0.5));
  warning.description = component_type + " temperature elevated: " + IntegerText(value) + "C (" + IntegerText(pct) +
                        "% above normal)";
  warning.details.push_back("Temperature: " + IntegerText(value) + "C vs normal " + IntegerText(m) + "C");
  double confidence = 0.3 * std::min(baseline.count / 1000.0, 1.0) + std::min(pct / 100, 0.4) + 0.2;
  const std::deque<double>& recent = baseline.recent_values;
  if (recent.size() >= 4) {
    // Adds up to 0.1 for heat that lasts: the share of recent values more than 10 percent above
    // the mean. With fewer than four values nothing is added. For 75 against 60, a count of 500
    // and two hot values of four, the confidence is 0.15 + 0.25 + 0.2 + 0.05 = 0.65.
    const auto hot = std::count_if(recent.begin(), recent.end(), [m](double r) { return r > 1.1 * m; });
    confidence += 0.1 * static_cast<double>(hot) / static_cast<double>(recent.size());
  }
  warning.confidence = ClampConfidence(confidence);
  return warning;
}

std::optional<PotentialAnomaly> BuildMemoryWarning(const std::string& component_id, double value,
                                                   const ComponentBaseline& baseline, double cpu_usage) {
  // Above 90 % the memory bottleneck speaks for the machine.
  if (!(value >= 70 && value <= 90)) return std::nullopt;
  // Maps the band onto the early warning scale: 70 gives 0 and 90 gives 0.5, the threshold.
  const double score = (value - 70) / 40;
  PotentialAnomaly warning = EarlyWarning("Memory", "Memory", component_id, score);
  warning.description = "Memory usage elevated: " + IntegerText(value) + "% utilization";
  warning.details.push_back("Memory utilization: " + IntegerText(value) + "%");
  double confidence = 0.3 * score;
  // One standard deviation from the mean is worth 0.1, up to 0.4, in either direction. A spread of
  // 0 is skipped because it would be a division by zero. For 80 % against a mean of 60 with a
  // deviation of 10, a count of 500 and the CPU at 75, the sum is 0.075 + 0.2 + 0.1 + 0.1 = 0.475.
  if (baseline.std_dev > 0) confidence += std::min(std::abs(value - baseline.mean) / baseline.std_dev / 10, 0.4);
  confidence += 0.2 * std::min(baseline.count / 1000.0, 1.0);
  if (cpu_usage > 70) confidence += 0.1;
  warning.confidence = ClampConfidence(confidence);
  return warning;
}

// Covers two metrics, each with its own band; another metric or a value outside its band returns
// nothing. The bands end where the score reaches 0.5, at a queue of 20 or a response time of 200,
// so widening one upward would leave the score flat.
std::optional<PotentialAnomaly> BuildStorageWarning(const std::string& component_id, const std::string& metric_name,
                                                    double value, const ComponentBaseline& baseline) {
  std::string text;
  double score = 0.0;
  if (metric_name == "queue_length" && value >= 5 && value <= 20) {
    text = "Disk queue length elevated: " + IntegerText(value);
    score = std::min(value / 40, 0.5);
  } else if (metric_name == "response_time" && value >= 50 && value <= 200) {
    text = "Disk response time elevated: " + IntegerText(value) + "ms";
    score = std::min((value - 50) / 300, 0.5);
  } else {
    return std::nullopt;
  }
  PotentialAnomaly warning = EarlyWarning("Storage", "Disk", component_id, score);
  warning.description = text + " on " + component_id;
  warning.details.push_back(metric_name + ": " + FixedSix(value));
  // Every full multiple above the mean adds 0.2, up to 0.35, and a value below the mean lowers the
  // confidence. The 0.001 keeps a mean of 0 from dividing by zero. A queue of 10 against a mean of
  // 5, with a count of 250 and little variance, gives about 0.0875 + 0.2 + 0.1 + 0.05 = 0.44.
  const double rate = baseline.count > 10 && baseline.max_value > 0
                          ? std::min((value / (baseline.mean + 0.001) - 1) / 5, 0.35)
                          : 0.0;
  const double confidence = 0.35 * score + rate + 0.2 * std::min(baseline.count / 500.0, 1.0) +
                            (baseline.variance > 1000 ? 0.1 : 0.05);
  warning.confidence = ClampConfidence(confidence);
  return warning;
}

// Judges traffic relative to its baseline but packet loss by its absolute value, so loss can be
// reported without any history.
std::optional<PotentialAnomaly> BuildNetworkWarning(const std::string& component_id, const std::string& metric_name,
                                                    double value, const ComponentBaseline& baseline) {
  std::string text;
  double score = 0.0;
  if (metric_name == "download_mbps" || metric_name == "upload_mbps") {
    // The ratio needs a positive mean as its divisor, so an interface whose baseline shows no
    // traffic gets no spike warning.
    if (!(baseline.mean > 0)) return std::nullopt;
    // Twice the usual is not enough alone; the value must also reach 10. A rise from 1 to 4 Mbps
    // is four times normal and still returns nothing.
    const double ratio = value / baseline.mean;
    // No upper limit: traffic beyond five times the usual is a worse spike,
    // and the score stays at the band's top (0.5) from there.
    if (!(ratio >= 2 && value >= 10)) return std::nullopt;
    text = "Network " + metric_name + " spike: " + IntegerText(value) + " Mbps (" + IntegerText(ratio) + "x normal)";
    // A ratio of 2 scores 0 and a ratio of 5 scores 0.5. For 30 Mbps against a mean of 10 the
    // ratio is 3, the score about 0.17 and the severity "low".
    score = std::min((ratio - 2) / 6, 0.5);
  } else if (metric_name == "packet_loss_percent" && value >= 1 && value <= 5) {
    text = "Network packet loss detected: " + FixedSix(value) + "%";
    score = value / 10;
  } else {
    return std::nullopt;
  }
  PotentialAnomaly warning = EarlyWarning("Network", "Network", component_id, score);
  // Fixed, unlike in the other early warnings: neither the size of the baseline nor the score
  // changes it.
  warning.confidence = 0.65;
  warning.description = text + " on " + component_id;
  warning.details.push_back(metric_name + ": " + FixedSix(value));
  if (baseline.mean > 0) warning.details.push_back("Baseline: " + IntegerText(baseline.mean));
  return warning;
}

// Fills at most one side of the finding. Scores up to 0.1, and NaN, leave both empty; up to 0.5 it
// is a "Behavioral" potential anomaly, below 0.75 a potential anomaly under the other detector
// name, and from 0.75 an alert.
Finding BuildProcessFinding(const std::string& name, const StatisticalAnomalyDetector::DetectionResult& result) {
  Finding finding;
  const double score = result.score;
  if (score > 0.1 && score <= 0.5) {
    PotentialAnomaly anomaly;
    anomaly.detector = "Behavioral";
    anomaly.metric_name = "cpu_percent";
    anomaly.component_type = "Process";
    anomaly.component_id = name;
    anomaly.description = "Elevated resource usage for " + name + " (" + result.type + ")";
    anomaly.score = score;
    anomaly.confidence = score;
    anomaly.deviation = 0.5 - score;
    anomaly.threshold = 0.5;
    anomaly.severity = score > 0.4 ? "medium" : "low";
    anomaly.details = result.evidence;
    finding.potential = std::move(anomaly);
  } else if (score > 0.5) {
    CHEEngine::AnomalyReport report;
    report.component_type = "Process";
    report.component_id = name;
    report.metric_name = "cpu_percent";
    report.description = "High resource usage anomaly for process " + name;
    // Only alerts can be "high", because a score above 0.85 is past the 0.75 at which the
    // potential anomaly ends.
    report.severity = score > 0.85 ? "high" : "medium";
    report.score = score;
    report.confidence = score;
    // No evidence lines: one program's CPU figure is a single signal, and
    // the alert filter holds single signals back.
    if (score < 0.75) {
      PotentialAnomaly anomaly;
      anomaly.detector = "LSTM_AUTOENCODER";
      anomaly.metric_name = report.metric_name;
      anomaly.component_type = report.component_type;
      anomaly.component_id = report.component_id;
      anomaly.description = report.description;
      anomaly.score = score;
      anomaly.confidence = score;
      anomaly.severity = report.severity;
      // Measured against 0.75, the point where an alert begins, not the 0.5 of the weaker branch:
      // a score of 0.6 is 0.15 short.
      anomaly.deviation = 0.75 - score;
      anomaly.threshold = 0.75;
      finding.potential = std::move(anomaly);
    } else {
      finding.alert = std::move(report);
    }
  }
  return finding;
}

// A failure probability of 0.5 or less gives an empty finding. Above it the report is built once,
// and either becomes the alert or lends its fields to a potential anomaly.
Finding BuildDiskFinding(const std::string& drive, const FailurePrediction& prediction, int power_on_hours,
                         int reallocated_sectors, int pending_sectors) {
  Finding finding;
  const double p = prediction.failure_probability;
  const double c = prediction.confidence;
  if (!(p > 0.5)) return finding;
  CHEEngine::AnomalyReport report;
  report.component_type = "Disk " + drive;
  report.component_id = prediction.component_id;
  report.metric_name = "failure_probability";
  report.description = "Disk failure risk detected for " + prediction.component_id + ": " + prediction.failure_mode;
  // Depends on the probability alone, so a prediction of low confidence can be "critical" and
  // still be no alert.
  report.severity = p > 0.8 ? "critical" : p > 0.6 ? "high" : "medium";
  report.score = p;
  report.confidence = c;
  report.recommendation = prediction.recommendation;
  report.evidence = {"Power-on hours: " + std::to_string(power_on_hours),
                     "Reallocated sectors: " + std::to_string(reallocated_sectors),
                     "Pending sectors: " + std::to_string(pending_sectors)};
  // An alert needs both figures at 0.7 or more. A probability of 0.9 with a confidence of 0.6
  // stays an early warning, and its deviation is then -0.2, since the probability is already past
  // the threshold.
  if (p < 0.7 || c < 0.7) {
    PotentialAnomaly anomaly;
    anomaly.detector = "DISK_PREDICTOR";
    anomaly.metric_name = report.metric_name;
    anomaly.component_type = report.component_type;
    anomaly.component_id = report.component_id;
    anomaly.description = "[EARLY WARNING] " + report.description;
    anomaly.score = p;
    anomaly.confidence = c;
    anomaly.severity = report.severity;
    anomaly.deviation = 0.7 - p;
    anomaly.threshold = 0.7;
    anomaly.details = report.evidence;
    finding.potential = std::move(anomaly);
  } else {
    finding.alert = std::move(report);
  }
  return finding;
}

// Measures how many standard deviations a value lies from the mean of the earlier readings. The
// value is not mixed into that mean, so a jump does not soften its own score.
StatisticalAnomalyDetector::DetectionResult ScoreAgainstOwnHistory(const std::deque<double>& earlier, double value) {
  StatisticalAnomalyDetector::DetectionResult result;
  const std::size_t n = earlier.size();
  // With fewer than ten readings, or an infinite or NaN value, the result goes back untouched. The
  // size check also keeps the n - 1 below from reaching 0.
  if (n < 10 || !std::isfinite(value)) return result;
  double sum = 0.0;
  for (double e : earlier) sum += e;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double e : earlier) squares += (e - mean) * (e - mean);
  // The floor stands in when the readings hardly vary. For a history of equal readings the
  // deviation is 0, and the division below uses the floor instead.
  const double spread = std::max(std::sqrt(squares / static_cast<double>(n - 1)), kProcessCpuSpreadFloor);
  const double z = std::abs(value - mean) / spread;
  // Exactly 3 does not count. A z of 4 scores 0.8, and from 5 on the score is 1. Each score set
  // here is above 0.6, so BuildProcessFinding would make it a potential anomaly below a z of 3.75
  // and an alert from there.
  if (z > 3.0) {
    result.score = std::min(1.0, z / 5.0);
    result.type = "statistical";
    result.description = "Value significantly deviates from baseline";
    result.evidence.push_back("Z-score: " + std::to_string(z));
    result.evidence.push_back("Normal: " + std::to_string(mean));
  }
  return result;
}

}  // namespace Brenmoor::CHE
