// The engine's two direct intakes: the figures of the busiest processes,
// from the telemetry collector's thread, and the SMART counters of each
// disk, from the host's SMART thread. Both work on the caller's thread and
// take an engine lock only to append to the process history, so neither
// holds one across logging or the hand-over of what it found.

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <sstream>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_detection_reports.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_statistical_detector.h"
#include "Core/che/failure_predictor.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

// Two intakes turn raw readings into findings and hand them over. For each, an Analyse step checks
// that the engine runs, scores the reading and returns a finding that may hold an early warning,
// an alert, both or neither. The public Process step then passes it to DeliverFinding, which
// stores the warning and emits the alert. Process scoring uses both the shared statistical
// detector and the process's own window from the signature collector. Disk scoring uses the
// failure predictor, and the counters are learned by the statistical detector only after they were
// judged.
constexpr std::size_t kProcessSamplesKept = 100;

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

// Streams the parts one after another through a fold expression, so numbers take the stream's
// default six significant digits: 12.3456789 becomes 12.3457.
template <class... Parts>
std::string Text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Integer division drops the fraction, so 1.99 seconds after the epoch gives 1.
std::int64_t UnixSeconds(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100 / 10'000'000;
}

// Limits the check log only.
std::atomic<std::int32_t> process_checks{0};

}  // namespace

// Analysis and delivery are separate so that the finding is complete, with id and time, before it
// is stored or emitted.
void CHEEngine::ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent,
                                   double memory, double disk_io, double network_io, double gpu_percent) {
  DeliverFinding(AnalyseProcessData(name, path, cpu_percent, memory, disk_io, network_io, gpu_percent));
}

// Records the sample, scores its CPU figure and returns the finding without delivering it. Only
// the CPU figure is scored here; the other figures go into the history and the signature.
CHEEngine::DetectionFinding CHEEngine::AnalyseProcessData(const std::string& name, const std::string& path,
                                                          double cpu_percent, double memory, double disk_io,
                                                          double network_io, double gpu_percent) {
  DetectionFinding finding;
  // An empty name would make an empty key for the signature window, so such a sample is dropped
  // before anything is recorded.
  if (!running_.load() || name.empty()) return finding;
  {
    // Built before the lock is taken, so copying the strings does not lengthen the time the
    // history is held.
    ProcessSample sample{name, path, cpu_percent, memory, disk_io, network_io, gpu_percent, runtime_->SteadyNow()};
    std::lock_guard lock(process_samples_mutex_);
    process_samples_.push_back(std::move(sample));
    // One sample comes in per call, so removing one from the front is enough to hold the history
    // at 100.
    if (process_samples_.size() > kProcessSamplesKept) process_samples_.pop_front();
  }

  // The process's own history is its baseline: the window of its signature
  // before this sample. A sample the collector refuses (a figure that is no
  // number) is not in the window, so nothing is taken off then.
  std::deque<double> earlier;
  if (signature_collector_) {
    // Recording must come before GetWindow: the last entry of the window is then this very sample
    // and can be taken off below.
    signature_collector_->RecordProcessBehavior(name, path, cpu_percent, memory, disk_io, network_io);
    const bool recorded =
        std::isfinite(cpu_percent) && std::isfinite(memory) && std::isfinite(disk_io) && std::isfinite(network_io);
    if (recorded) {
      earlier = signature_collector_->GetWindow(name).cpu;
      // Left in, the current figure would pull its own baseline towards itself and soften the
      // score. With a window of 5, 6, 90 the value 90 is judged against 5 and 6.
      if (!earlier.empty()) earlier.pop_back();
    }
  }

  // Without a detector there is no finding, yet the history and the signature have already taken
  // the sample.
  if (!statistical_detector_) return finding;
  // The key is built from the name alone, so processes that share a name share one learned CPU
  // baseline, whatever their path.
  StatisticalAnomalyDetector::DetectionResult result =
      statistical_detector_->DetectAndLearn(name + "_cpu", cpu_percent, kProcessCpuSpreadFloor);
  StatisticalAnomalyDetector::DetectionResult own = ScoreAgainstOwnHistory(earlier, cpu_percent);
  // The stronger of the two verdicts wins with its type and description; on a tie the shared
  // detector's result stays. The score is then limited: 3.7 becomes 1.0, and a score that is not
  // finite becomes 0.0.
  if (own.score > result.score) result = std::move(own);
  // The sudden-change score of the detector is a ratio without a ceiling;
  // the bands below read it as 0..1.
  result.score = std::isfinite(result.score) ? std::clamp(result.score, 0.0, 1.0) : 0.0;

  const std::int32_t check = ++process_checks;
  // The first 100 checks are logged and after that each 1000th, counted over all processes
  // together, since the counter is shared by the whole program.
  if (check <= 100 || check % 1000 == 0) {
    LogDebug(Text("[ANOMALY DETECT] Process check #", check, " - ", name, " CPU: ", cpu_percent, "%", ", Score: ",
                  result.score, ", Type: ", result.type));
  }
  // This limit governs the log lines alone; what becomes a warning or an alert is decided in
  // BuildProcessFinding.
  if (result.score > 0.5) {
    LogDebug("\n[ANOMALY ALERT] WARNING: Process anomaly detected!");
    LogDebug("[ANOMALY ALERT] Process: " + name);
    LogDebug(Text("[ANOMALY ALERT] Score: ", result.score));
    LogDebug("[ANOMALY ALERT] Type: " + result.type);
    LogDebug("[ANOMALY ALERT] Description: " + result.description);
  }

  finding = BuildProcessFinding(name, result);
  // One id is drawn for both parts, so a warning and an alert from the same sample can be matched.
  // None is drawn when there is nothing to label.
  const std::string id = finding.potential || finding.alert ? GenerateAnomalyId() : std::string();
  const std::int64_t now = UnixSeconds(runtime_->SystemNow());
  if (finding.potential) {
    finding.potential->id = id;
    finding.potential->timestamp = now;
  }
  if (finding.alert) {
    finding.alert->id = id;
    finding.alert->timestamp = now;
  }
  return finding;
}

// Judges the drive, delivers the finding, then teaches the statistical detector the sector
// counters. The steps keep this order so that a reading does not become part of the normal it is
// measured against.
void CHEEngine::ProcessSMARTData(const std::string& drive, int reallocated_sectors, int pending_sectors,
                                 int uncorrectable_errors, int crc_errors, int power_on_hours, int power_cycles,
                                 int temperature) {
  // The same test stands in AnalyseSMARTData, but it is needed here too: without it the learning
  // at the end would run in phase 0 or on a stopped engine.
  if (!running_.load() || learning_phase_.load() == 0) return;
  DetectionFinding finding = AnalyseSMARTData(drive, reallocated_sectors, pending_sectors, uncorrectable_errors,
                                              crc_errors, power_on_hours, power_cycles, temperature);
  // Both values are taken before the finding is moved away below. The warning's score is preferred
  // and the alert's is used when there is no warning; 0.45 is logged as 45%.
  const bool found = finding.potential || finding.alert;
  const double probability = finding.potential ? finding.potential->score : finding.alert ? finding.alert->score : 0.0;
  DeliverFinding(std::move(finding));
  if (found) {
    LogDebug(Text("[CHE ALERT] Created disk health alert for ", drive, " with ", probability * 100,
                  "% failure risk"));
    // Asked for after delivery, so the new finding has already been handed over when the export is
    // requested.
    RequestEarlyExport();
  }
  // Information only, with no effect on the finding. A year is 8760 hours, so 35040 hours are
  // logged as 4 years.
  if (failure_predictor_ && power_on_hours > 30000) {
    LogDebug(Text("[CHE DISK INFO] Drive ", drive, " has ", power_on_hours, " power-on hours (",
                  power_on_hours / 8760.0, " years)"));
  }
  if (statistical_detector_) {
    // Every reading is learned after it was judged; zero counts too, since
    // they are the drive's normal.
    const std::string reallocated_key = drive + "_reallocated";
    const std::string pending_key = drive + "_pending";
    // DetectAndLearn already learns a positive count, whatever its score. The other branch
    // therefore tests for zero or less, so that a count with a low score is not learned twice.
    if (reallocated_sectors > 0 &&
        statistical_detector_->DetectAndLearn(reallocated_key, reallocated_sectors).score > 0.6) {
      LogDebug(Text("[CHE] Disk ", drive, " has abnormal reallocated sectors: ", reallocated_sectors));
    } else if (reallocated_sectors <= 0) {
      statistical_detector_->Learn(reallocated_key, reallocated_sectors);
    }
    if (pending_sectors > 0 && statistical_detector_->DetectAndLearn(pending_key, pending_sectors).score > 0.6) {
      LogDebug(Text("[CHE] Disk ", drive, " has pending sectors: ", pending_sectors));
    } else if (pending_sectors <= 0) {
      statistical_detector_->Learn(pending_key, pending_sectors);
    }
  }
}

// Asks the predictor about one drive and returns the labelled finding, leaving delivery and
// learning to the caller.
CHEEngine::DetectionFinding CHEEngine::AnalyseSMARTData(const std::string& drive, int reallocated_sectors,
                                                        int pending_sectors, int uncorrectable_errors, int crc_errors,
                                                        int power_on_hours, int power_cycles, int temperature) {
  DetectionFinding finding;
  // SMART data is ignored during the first learning phase.
  if (!running_.load() || learning_phase_.load() == 0) return finding;

  if (failure_predictor_) {
    SMARTData smart;
    smart.reallocated_sectors = reallocated_sectors;
    smart.pending_sectors = pending_sectors;
    smart.uncorrectable_errors = uncorrectable_errors;
    smart.crc_errors = crc_errors;
    smart.power_on_hours = power_on_hours;
    smart.power_cycles = power_cycles;
    smart.temperature = temperature;
    const FailurePrediction prediction = failure_predictor_->PredictDiskFailure(smart, drive);
    const double p = prediction.failure_probability;
    // From above 0.3 the prediction is written to the log; whether a finding arises is left to
    // BuildDiskFinding, which is called either way.
    if (p > 0.3) {
      LogDebug("\n[CHE DISK WARNING] WARNING: Disk health concern detected!");
      LogDebug("[CHE DISK WARNING] Drive: " + drive);
      LogDebug(Text("[CHE DISK WARNING] Failure probability: ", p * 100, "%"));
      LogDebug(Text("[CHE DISK WARNING] Time to failure: ", prediction.time_to_failure_hours, " hours"));
      LogDebug("[CHE DISK WARNING] Failure mode: " + prediction.failure_mode);
      LogDebug("[CHE DISK WARNING] Recommended action: " + prediction.recommendation);
    }
    finding = BuildDiskFinding(drive, prediction, power_on_hours, reallocated_sectors, pending_sectors);
    if (finding.potential || finding.alert) {
      const std::string id = GenerateAnomalyId();
      const std::int64_t now = UnixSeconds(runtime_->SystemNow());
      if (finding.potential) {
        finding.potential->id = id;
        finding.potential->timestamp = now;
      }
      if (finding.alert) {
        finding.alert->id = id;
        finding.alert->timestamp = now;
      }
    }
  }
  return finding;
}

// Takes the finding by value, so callers can move theirs in. Either part may be missing; when both
// are there, the warning is stored before the alert goes out.
void CHEEngine::DeliverFinding(DetectionFinding finding) {
  if (finding.potential) StorePotentialAnomaly(*finding.potential);
  if (finding.alert) EmitAlert(*finding.alert);
}

void CHEEngine::RequestEarlyExport() { RequestCloudExport(); }

}  // namespace Brenmoor::CHE
