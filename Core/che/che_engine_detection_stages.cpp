// The detection layers of the per-sample pipeline: the LSTM report, the
// early-warning detectors, correlated confirmation and the periodic checks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>

#include "Core/che/che_detection_reports.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_statistical_detector.h"
#include "Core/che/correlation_detector.h"
#include "Core/che/lstm_network.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

// The text is already built when it arrives here, whatever the log level; that is why
// WeighConfirmedScore asks ShouldLog before composing its lines.
void LogDebug(const std::string& text) { BRENMOOR_LOG(CheEngine, Debug, text); }

// Joins the parts through one stream, so anything with an output operator can be passed, and
// numbers get the stream's default six significant digits.
template <class... Parts>
std::string Text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Time stamps of signals. They count from the steady clock's own epoch and must not be mixed with
// UnixSeconds.
std::int64_t Nanoseconds(brenmoor::platform::SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::int64_t UnixSeconds(brenmoor::platform::SystemTime time) {
  // The two divisions together are one by 1,000,000,000, cut to whole seconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100 / 10'000'000;
}

// A model's score s (0..1) on the scale of a z-score: its alarm limit of
// 0.5 sits at the correlation's significance limit of 3, so a model that
// is strongly alarmed counts as one significant signal.
double ModelSignificance(double score) { return score / 0.5 * CorrelationDetector::kSignificance; }

// Trace limits; they only keep the log short.
std::atomic<std::int32_t> lstm_detections{0};
std::atomic<std::int32_t> below_threshold_detections{0};
std::atomic<std::int32_t> below_threshold_fallbacks{0};

// Lines of the trace window around the thousandth sample.
bool InTraceWindow(std::int64_t samples) { return samples >= 995 && samples <= 1005; }

}  // namespace

// Acts only on sample counts that are multiples of 30: it may start LSTM training and then applies
// the critical fixes. The count is read once, so all tests in one call see the same number.
void CHEEngine::ProcessPerSampleChecks() {
  const std::int64_t n = total_samples_.load();
  if (n > 0 && n % 30 == 0) {
    LogDebug(Text("[CHE DEBUG] Saving critical progress at sample ", n));
    // Training was already started at this very count, so a repeated call before the next sample
    // does not start it again. This also leaves out the fixes and log lines below.
    if (n == lstm_started_at_sample_) return;
    if (lstm_network_ && n >= 100) {
      // Training gets rarer as samples grow. As the count is tested only at multiples of 30, an
      // interval of 500 works as 510: after a start at 1020 the next is due at 1530.
      const std::int64_t interval = n < 1000 ? 300 : n < 5000 ? 500 : 800;
      bool decide = true;
      if (!lstm_first_decision_made_) {
        // The first round with at least 100 samples, at the earliest sample 120, skips the
        // interval. The flag is spent even if the network is busy training at that moment.
        lstm_first_decision_made_ = true;
      } else if (n - last_lstm_training_sample_.load() < interval) {
        decide = false;
      }
      // If training still runs, the last training sample stays unchanged, so an overdue start is
      // tried again 30 samples later.
      if (decide && !lstm_network_->IsTraining()) {
        LogDebug(Text("[CHE] Starting LSTM training at sample ", n, " (last trained at sample ",
                      last_lstm_training_sample_.load(), ", interval: ", interval, ")"));
        LogDebug(Text("[CHE DEBUG] About to call StartTraining() at sample ", n));
        LogDebug(Text("[CHE DEBUG] lstm_network_ pointer: ", static_cast<const void*>(lstm_network_.get())));
        LogDebug("[CHE DEBUG] lstm_network_ valid: YES");
        LogDebug(Text("[CHE DEBUG] Calling StartTraining() NOW at sample ", n, "..."));
        // Recorded before the call, so that should StartTraining throw, the same sample count does
        // not try again. The interval's own mark is moved only after it returned.
        lstm_started_at_sample_ = n;
        lstm_network_->StartTraining();
        LogDebug(Text("[CHE DEBUG] StartTraining() returned successfully at sample ", n));
        last_lstm_training_sample_.exchange(n);
        SaveLearningProgressToDatabase();
      }
    }
    LogDebug(Text("[CHE DEBUG] Applying critical fixes at sample ", n));
    ApplyCriticalFixes();
    LogDebug(Text("[CHE DEBUG] Critical fixes completed at sample ", n));
  }
  if (n > 0 && n % 36000 == 0) {
    LogDebug(Text("[CHE] Auto-saving learning checkpoint (", n, " samples, ", anomalies_detected_.load(),
                  " anomalies)"));
  }
  if (InTraceWindow(n)) {
    LogDebug(Text("[CHE DEBUG] Sample ", n, ": ProcessDataBatch COMPLETED SUCCESSFULLY - Exiting function"));
  }
}

// Builds a report without storing it; RunLstmAnomalyReport does that. id and timestamp are filled
// only once a report exists, so rejected samples use up no id.
std::optional<CHEEngine::PotentialAnomaly> CHEEngine::LstmAnomalyReportFor(const SampleContext& sample) {
  if (sample.item == nullptr) return std::nullopt;
  const TelemetryData& item = *sample.item;
  const double s = sample.lstm_score;
  // The score is in percent. This covers the range above 5 up to and including 50;
  // ConfirmCorrelatedAnomaly takes higher ones. The negated form also turns NaN away.
  if (!(s > 5 && s <= 50)) return std::nullopt;
  LstmReportInput input;
  input.component_type = item.component_type;
  input.component_id = item.component_id;
  input.metric_name = item.metric_name;
  input.value = item.value;
  input.score = s;
  const ComponentBaseline baseline = GetContextualBaseline(sample.component_key, item.metric_name, sample.context_name);
  input.baseline_count = baseline.count;
  input.baseline_mean = baseline.mean;
  // The cause is looked up for this one component id only; other reports keep the input's default.
  if (item.component_id == "System interrupts") input.cause = FindCauseProcess();
  input.total_samples = total_samples_.load();
  input.confidence_count =
      GetContextualBaseline(sample.component_key, item.metric_name, sample.context_name).count;
  std::optional<PotentialAnomaly> report = BuildLstmAnomalyReport(input);
  if (report) {
    report->id = GenerateAnomalyId();
    report->timestamp = UnixSeconds(runtime_->SystemNow());
  }
  return report;
}

// Stores at most one report per sample. It also makes sure that the signal list, to which
// ConfirmCorrelatedAnomaly adds the model scores, starts with the sample's own reading.
void CHEEngine::RunLstmAnomalyReport(SampleContext& sample) {
  if (sample.item == nullptr) return;
  // The sample's own signal opens the list, unless the pipeline has
  // opened it already.
  if (sample.signals.empty()) {
    const TelemetryData& item = *sample.item;
    MetricSignal signal;
    signal.source = item.component_type;
    signal.metric = item.metric_name;
    signal.value = item.value;
    signal.reference = sample.baseline.mean;
    // Taken without its sign, so a drop counts as much as a rise.
    signal.significance = std::abs(sample.deviation);
    signal.time = Nanoseconds(runtime_->SteadyNow());
    sample.signals.push_back(std::move(signal));
  }
  // The report names the batch's item that deviated most, when that is not
  // the last item the score was computed on.
  const bool other_subject = sample.item->is_last_in_batch && lstm_subject_ &&
                             std::abs(lstm_subject_->deviation) > std::abs(sample.deviation);
  if (other_subject) {
    // Works on a copy, so the remembered subject stays as it is. The score comes from the current
    // sample, while value, baseline and context are the subject's: with deviations of -4.2 for the
    // subject and 1.1 for the last item, the subject is named.
    SampleContext subject = *lstm_subject_;
    subject.lstm_score = sample.lstm_score;
    if (std::optional<PotentialAnomaly> report = LstmAnomalyReportFor(subject)) StorePotentialAnomaly(*report);
    // Leaves even if no report was built; the last item is not reported in the subject's place.
    return;
  }
  if (std::optional<PotentialAnomaly> report = LstmAnomalyReportFor(sample)) StorePotentialAnomaly(*report);
}

// Filters by component and metric, then checks the cooldown, then lets the matching builder
// decide. The warning is returned, not stored, but its cooldown already starts here, so a caller
// that drops the warning still silences the next minute.
std::optional<CHEEngine::PotentialAnomaly> CHEEngine::EarlyWarningFor(const SampleContext& sample) {
  if (sample.item == nullptr) return std::nullopt;
  const TelemetryData& item = *sample.item;
  const std::string& type = item.component_type;
  const std::string& metric = item.metric_name;

  // Items no detector looks at leave before any look-up: most of a batch.
  std::string cooldown_key;
  if ((type == "CPU" || type == "GPU") && metric == "temperature") {
    // CPU and GPU get separate cooldowns. No key holds the component id, so two devices of one
    // type share theirs.
    cooldown_key = type + "_thermal";
  } else if (type == "Memory" && metric == "utilization_percent") {
    // Both limits, 70 and 90, are included; NaN is rejected.
    if (!(item.value >= 70 && item.value <= 90)) return std::nullopt;
    cooldown_key = "memory_usage";
  } else if (type == "Network") {
    if (metric != "download_mbps" && metric != "upload_mbps" && metric != "packet_loss_percent") return std::nullopt;
    cooldown_key = "network_" + metric;
  } else if (type == "Disk") {
    // Disk leaves the key empty and so skips both cooldown steps: its warnings are not held back
    // here.
    if (metric != "queue_length" && metric != "response_time") return std::nullopt;
  } else {
    return std::nullopt;
  }

  // One time serves both the check and the new mark, so the minute runs from the start of this
  // call.
  const brenmoor::platform::SteadyTime now = runtime_->SteadyNow();
  if (!cooldown_key.empty()) {
    std::lock_guard hold(potential_mutex_);
    auto found = warning_cooldowns_.find(cooldown_key);
    // Whole seconds are compared: 59.9 s counts as 59 and is still silent, 60 s lets the next
    // warning through.
    if (found != warning_cooldowns_.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - found->second).count() < 60) {
      return std::nullopt;
    }
  }

  // The memory and storage confidences weigh the value against the item's
  // own baseline, the one the pipeline learns for this component and metric.
  std::optional<PotentialAnomaly> warning;
  if (type == "Disk") {
    warning = BuildStorageWarning(item.component_id, metric, item.value,
                                  GetContextualBaseline(sample.component_key, metric, sample.context_name));
  } else if (type == "Memory") {
    const double cpu_usage = GetCurrentMetrics().cpu_usage;
    warning = BuildMemoryWarning(item.component_id, item.value,
                                 GetContextualBaseline(sample.component_key, metric, sample.context_name), cpu_usage);
  } else if (type == "Network") {
    warning = BuildNetworkWarning(item.component_id, metric, item.value,
                                  GetContextualBaseline(sample.component_key, metric, sample.context_name));
  } else {
    warning = BuildThermalWarning(type, item.component_id, item.value,
                                  GetContextualBaseline(sample.component_key, metric, sample.context_name));
  }
  if (!warning) return std::nullopt;
  warning->id = GenerateAnomalyId();
  warning->timestamp = UnixSeconds(runtime_->SystemNow());
  // Marked only after a warning was built, so a sample the builder turns down does not silence a
  // later one.
  if (!cooldown_key.empty()) {
    std::lock_guard hold(potential_mutex_);
    warning_cooldowns_[cooldown_key] = now;
  }
  return warning;
}

void CHEEngine::RunEarlyWarningDetectors(SampleContext& sample) {
  if (std::optional<PotentialAnomaly> warning = EarlyWarningFor(sample)) StorePotentialAnomaly(*warning);
}

// Adds the model scores as signals, then judges the item. With a correlation detector, correlated
// signals must be backed by the statistical detector; without one, a significant and sustained
// deviation is enough. Either way WeighConfirmedScore decides whether it counts.
void CHEEngine::ConfirmCorrelatedAnomaly(SampleContext& sample) {
  if (sample.item == nullptr) return;
  const TelemetryData& item = *sample.item;
  const double s = sample.lstm_score;
  if (s > 50) {
    const double score = s / 100;
    // With s = 75 the score is 0.75, and its significance is 0.75 / 0.5 x 3 = 4.5.
    sample.signals.push_back(MetricSignal{"LSTM", "anomaly_score", score, 0.5, ModelSignificance(score),
                                          Nanoseconds(runtime_->SteadyNow())});
    if (++lstm_detections <= 10) {
      LogDebug(Text("[CHE ANOMALY] LSTM detected potential anomaly! Score: ", s, "% for ", item.component_type, "/",
                    item.metric_name));
    }
  }
  // This score is already on the 0..1 scale, unlike lstm_score, so it is not divided by 100.
  if (sample.network_score > 0.5) {
    sample.signals.push_back(MetricSignal{"NeuralNetwork", "anomaly_score", sample.network_score, 0.5,
                                          ModelSignificance(sample.network_score),
                                          Nanoseconds(runtime_->SteadyNow())});
  }

  // The detector learns every item after it was judged, under the item's
  // full key: the bare metric name would pour CPU and GPU temperatures, or
  // the memory and CPU utilisations, into one window and make each look
  // like a sudden change of the other.
  struct LearnAfter {
    StatisticalAnomalyDetector* detector;
    const std::string& key;
    double value;
    // Runs on every way out below, early returns included, and so after Detect. Learned sooner,
    // the value would sit in the window it is judged against. The key is held by reference, so
    // full_key must not change before the end of the function.
    ~LearnAfter() {
      if (detector != nullptr) detector->Learn(key, value);
    }
  } learn_after{statistical_detector_.get(), sample.full_key, item.value};

  if (correlation_detector_) {
    const CorrelationResult result = correlation_detector_->AnalyzeCorrelations(sample.signals);
    // The negated test also turns away a NaN confidence. No fallback follows: with a correlation
    // detector present, a missing statistical detector means nothing is confirmed.
    if (!(result.correlated && result.confidence > 0.5) || !statistical_detector_) return;
    // Bounded as on the process path: the bands read the score as 0..1.
    const double raw = statistical_detector_->Detect(sample.full_key, item.value, kSuddenChangeLevelFloor).score;
    const double score = std::isfinite(raw) ? std::clamp(raw, 0.0, 1.0) : 0.0;
    if (score > 0.5) WeighConfirmedScore(sample, score, false);
    return;
  }
  // The sustained check is reached only for deviations that passed the first test. Here the raw
  // deviation serves as score, not a value bounded to 0..1.
  if (IsSignificantDeviation(item, sample.baseline, sample.deviation, static_cast<int>(sample.context_state)) &&
      IsSustainedAnomaly(item.component_type, sample.deviation)) {
    WeighConfirmedScore(sample, sample.deviation, true);
  }
}

// Marks the sample as anomalous in any case, but counts and remembers it only when the score lies
// above the threshold of the current learning phase; an equal score is not enough. fallback
// changes only the log text and the trace counter, not the outcome.
void CHEEngine::WeighConfirmedScore(SampleContext& sample, double score, bool fallback) {
  sample.anomaly_found = true;
  const int phase = learning_phase_.load();
  const double threshold = GetPhaseAnomalyThreshold(sample.component_key, phase);
  if (score > threshold) {
    anomalies_detected_.fetch_add(1);
    if (sample.item != nullptr) {
      RecordAnomalyMemory(sample.full_key, sample.item->value, sample.baseline, sample.context_name);
    }
    // Checked first so that the text is not composed for nothing when debug logging is off.
    if (Logging::ShouldLog(Logging::LogLevel::Debug)) {
      LogDebug(Text(fallback ? "[CHE] ??? Anomaly detected and counted (fallback)! Component: "
                             : "[CHE] ??? Anomaly detected and counted! Component: ",
                    sample.component_key, ", Score: ", score, " > Threshold: ", threshold));
    }
    return;
  }
  std::atomic<std::int32_t>& counter = fallback ? below_threshold_fallbacks : below_threshold_detections;
  // The counter rises before the level is checked, so the first 20 cases use up the trace lines
  // even while debug logging is off. Each path has its own 20.
  if (++counter <= 20 && Logging::ShouldLog(Logging::LogLevel::Debug)) {
    LogDebug(Text(fallback ? "[CHE] ??? Anomaly detected but below threshold (fallback). Component: "
                           : "[CHE] ??? Anomaly detected but below threshold. Component: ",
                  sample.component_key, ", Score: ", score, " <= Threshold: ", threshold, " (Phase ", phase, " = ",
                  threshold / 0.7, "x base)"));
  }
}

}  // namespace Brenmoor::CHE
