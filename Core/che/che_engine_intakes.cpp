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

constexpr std::size_t kProcessSamplesKept = 100;

void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

template <class... Parts>
std::string Text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

std::int64_t UnixSeconds(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100 / 10'000'000;
}

// Limits the check log only.
std::atomic<std::int32_t> process_checks{0};

// A program's usual CPU figure: the mean of its own earlier samples, or the
// detector's window for it when the program has none yet.
double UsualOf(const std::deque<double>& earlier, double detector_mean) {
  if (earlier.empty()) return detector_mean;
  double sum = 0.0;
  for (double e : earlier) sum += e;
  return sum / static_cast<double>(earlier.size());
}

// The sample spread of a program's earlier samples around `mean`, never
// below the spread floor of the process path.
double SpreadOf(const std::deque<double>& earlier, double mean) {
  if (earlier.size() < 2) return kProcessCpuSpreadFloor;
  double squares = 0.0;
  for (double e : earlier) squares += (e - mean) * (e - mean);
  return std::max(std::sqrt(squares / static_cast<double>(earlier.size() - 1)), kProcessCpuSpreadFloor);
}

struct ProcessRunJudgement {
  std::int64_t seconds = 0;  // since the run began
  double score = 0.0;        // against the usual from before it
  double usual = 0.0;
};

}  // namespace

std::pair<double, std::optional<double>> CHEEngine::MachineCpuAndUsual() {
  double now = 0.0;
  {
    std::lock_guard hold(metrics_mutex_);
    now = current_metrics_.cpu_usage;
  }
  std::lock_guard hold(baselines_mutex_);
  const auto found = baselines_.find("CPU_Overall_utilization_percent");
  if (found == baselines_.end() || found->second.count < 10) return {now, std::nullopt};
  return {now, found->second.mean};
}

void CHEEngine::ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent,
                                   double memory, double disk_io, double network_io, double gpu_percent) {
  DeliverFinding(AnalyseProcessData(name, path, cpu_percent, memory, disk_io, network_io, gpu_percent));
}

CHEEngine::DetectionFinding CHEEngine::AnalyseProcessData(const std::string& name, const std::string& path,
                                                          double cpu_percent, double memory, double disk_io,
                                                          double network_io, double gpu_percent) {
  DetectionFinding finding;
  // The idle and interrupt entries of the process list are no program:
  // their figures are what the programs leave, and nothing is their fault.
  if (!running_.load() || name.empty() || IsPseudoProcess(name)) return finding;
  const brenmoor::platform::SteadyTime now_steady = runtime_->SteadyNow();
  {
    ProcessSample sample{name, path, cpu_percent, memory, disk_io, network_io, gpu_percent, now_steady};
    std::lock_guard lock(process_samples_mutex_);
    process_samples_.push_back(std::move(sample));
    if (process_samples_.size() > kProcessSamplesKept) process_samples_.pop_front();
  }

  // The process's own history is its baseline: the window of its signature
  // before this sample. A sample the collector refuses (a figure that is no
  // number) is not in the window, so nothing is taken off then.
  std::deque<double> earlier;
  if (signature_collector_) {
    signature_collector_->RecordProcessBehavior(name, path, cpu_percent, memory, disk_io, network_io);
    const bool recorded =
        std::isfinite(cpu_percent) && std::isfinite(memory) && std::isfinite(disk_io) && std::isfinite(network_io);
    if (recorded) {
      earlier = signature_collector_->GetWindow(name).cpu;
      if (!earlier.empty()) earlier.pop_back();
    }
  }

  if (!statistical_detector_) return finding;
  const std::string key = name + "_cpu";
  const double usual_cpu = UsualOf(earlier, statistical_detector_->BaselineOf(key).mean);
  StatisticalAnomalyDetector::DetectionResult result =
      statistical_detector_->DetectAndLearn(key, cpu_percent, kProcessCpuSpreadFloor);
  StatisticalAnomalyDetector::DetectionResult own = ScoreAgainstOwnHistory(earlier, cpu_percent);
  if (own.score > result.score) result = std::move(own);
  // The sudden-change score of the detector is a ratio without a ceiling;
  // the bands below read it as 0..1.
  result.score = std::isfinite(result.score) ? std::clamp(result.score, 0.0, 1.0) : 0.0;

  const std::int32_t check = ++process_checks;
  if (check <= 100 || check % 1000 == 0) {
    LogDebug(Text("[ANOMALY DETECT] Process check #", check, " - ", name, " CPU: ", cpu_percent, "%", ", Score: ",
                  result.score, ", Type: ", result.type));
  }
  if (result.score > 0.5) {
    LogDebug("\n[ANOMALY ALERT] WARNING: Process anomaly detected!");
    LogDebug("[ANOMALY ALERT] Process: " + name);
    LogDebug(Text("[ANOMALY ALERT] Score: ", result.score));
    LogDebug("[ANOMALY ALERT] Type: " + result.type);
    LogDebug("[ANOMALY ALERT] Description: " + result.description);
  }

  // The run of samples far above the program's usual this one belongs to.
  // A run is judged against the usual and spread from before it began: the
  // detector learns every sample, so within seconds its own baseline holds
  // the anomaly itself and would call a program that stays at 95 % normal.
  const double spread_before = SpreadOf(earlier, usual_cpu);
  std::optional<ProcessRunJudgement> run;
  {
    std::lock_guard lock(process_samples_mutex_);
    const auto found = process_runs_.find(name);
    if (found != process_runs_.end()) {
      const ProcessRun& r = found->second;
      const double z = std::abs(cpu_percent - r.usual) / r.spread;
      if (std::isfinite(z) && z / 5.0 > 0.5) {
        run = ProcessRunJudgement{
            std::chrono::duration_cast<std::chrono::seconds>(now_steady - r.since).count(), std::min(1.0, z / 5.0),
            r.usual};
      } else {
        process_runs_.erase(found);
      }
    } else if (result.score > 0.5) {
      process_runs_.emplace(name, ProcessRun{now_steady, usual_cpu, spread_before, {}});
      run = ProcessRunJudgement{0, result.score, usual_cpu};
    }
  }
  result.evidence = {ProcessUseLine(name, cpu_percent, run ? run->usual : usual_cpu)};
  StatisticalAnomalyDetector::DetectionResult shown = result;
  const auto [machine_cpu, machine_usual] = MachineCpuAndUsual();
  const bool persists = run && run->seconds >= kProcessAnomalyPersistence.count();
  const bool on_machine = machine_usual && machine_cpu - *machine_usual >= kMachineCpuRisePoints;
  if (persists && on_machine) {
    // A problem of the machine: the run's score, told with the lines of the
    // moment it first made an alert (every report of one run reads alike).
    shown.score = std::max(shown.score, run->score);
    finding = BuildProcessFinding(name, shown);
    if (finding.alert) {
      std::lock_guard lock(process_samples_mutex_);
      ProcessRun& r = process_runs_[name];
      if (r.evidence.empty()) {
        r.evidence = ProcessEvidenceLines({name, cpu_percent, run->usual, run->seconds, machine_cpu, *machine_usual});
      }
      finding.alert->evidence = r.evidence;
    }
  } else {
    // Not (yet) a problem of the machine: at most an early-warning entry.
    shown.score = std::min(shown.score, 0.7499);
    finding = BuildProcessFinding(name, shown);
  }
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

void CHEEngine::ProcessSMARTData(const std::string& drive, int reallocated_sectors, int pending_sectors,
                                 int uncorrectable_errors, int crc_errors, int power_on_hours, int power_cycles,
                                 int temperature) {
  if (!running_.load() || learning_phase_.load() == 0) return;
  DetectionFinding finding = AnalyseSMARTData(drive, reallocated_sectors, pending_sectors, uncorrectable_errors,
                                              crc_errors, power_on_hours, power_cycles, temperature);
  const bool found = finding.potential || finding.alert;
  const double probability = finding.potential ? finding.potential->score : finding.alert ? finding.alert->score : 0.0;
  DeliverFinding(std::move(finding));
  if (found) {
    LogDebug(Text("[CHE ALERT] Created disk health alert for ", drive, " with ", probability * 100,
                  "% failure risk"));
    RequestEarlyExport();
  }
  if (failure_predictor_ && power_on_hours > 30000) {
    LogDebug(Text("[CHE DISK INFO] Drive ", drive, " has ", power_on_hours, " power-on hours (",
                  power_on_hours / 8760.0, " years)"));
  }
  if (statistical_detector_) {
    // Every reading is learned after it was judged; zero counts too, since
    // they are the drive's normal.
    const std::string reallocated_key = drive + "_reallocated";
    const std::string pending_key = drive + "_pending";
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

void CHEEngine::DeliverFinding(DetectionFinding finding) {
  if (finding.potential) StorePotentialAnomaly(*finding.potential);
  if (finding.alert) EmitAlert(*finding.alert);
}

void CHEEngine::RequestEarlyExport() { RequestCloudExport(); }

}  // namespace Brenmoor::CHE
