// The analysis reports as ready JSON texts, passed on unchanged by the web
// routes and the cloud exporter.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <locale>
#include <map>
#include <sstream>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/feedback_learning.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor::CHE {

namespace {

using brenmoor::text::QuoteJson;

// Appends a JSON array. The comma goes before each element except the first, so an empty vector
// gives [] and no comma is left hanging.
void AppendTexts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += QuoteJson(texts[i]);
  }
  out += ']';
}

// json_value goes in verbatim and key is not escaped: callers pass finished JSON (QuoteJson for
// strings, JsonNumber or to_string for numbers) and plain literal keys. The comma is on by
// default, so the last member of an object has to pass false.
void AppendMember(std::string& out, const char* key, const std::string& json_value, bool comma = true) {
  out += '"';
  out += key;
  out += "\":";
  out += json_value;
  if (comma) out += ',';
}

// Milliseconds since the system clock's epoch, the unit in which GetCloudStatsJson compares the
// last good connection with now.
std::int64_t UnixMillis(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// JSON knows no NaN or infinity, so both come out as 0. The classic locale keeps the point as
// decimal sign whatever the global locale is. The stream's default of six significant digits
// applies: 1234567 becomes 1.23457e+06, which is still a valid JSON number.
std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "0";
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// The array holds one bottleneck or none: a severity of zero, below zero or NaN leaves it empty.
// The confidence written is the caller's learning confidence, not a figure of the analysis.
std::string BottlenecksJson(const BottleneckAnalysis& a, double learning_confidence) {
  std::string out = "{\"bottlenecks\":[";
  if (a.severity > 0) {
    out += '{';
    AppendMember(out, "component", QuoteJson(a.component));
    AppendMember(out, "severity", JsonNumber(a.severity));
    AppendMember(out, "confidence", JsonNumber(learning_confidence));
    // The type's number is sent as a quoted text, so 2 appears as "2".
    AppendMember(out, "bottleneck_type", QuoteJson(std::to_string(a.bottleneck_type)));
    AppendMember(out, "cpu_impact", JsonNumber(a.cpu_impact));
    AppendMember(out, "memory_impact", JsonNumber(a.memory_impact));
    AppendMember(out, "gpu_impact", JsonNumber(a.gpu_impact));
    AppendMember(out, "disk_impact", JsonNumber(a.disk_impact));
    AppendMember(out, "recommendation", QuoteJson(a.recommendation));
    std::string factors;
    AppendTexts(factors, a.contributing_factors);
    AppendMember(out, "contributing_factors", factors, false);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string DegradationJson(const SystemHealthReport& r) {
  std::string out = "{\"degradation\":{";
  AppendMember(out, "overall_health", JsonNumber(r.overall_health));
  AppendMember(out, "system_status", QuoteJson(std::to_string(r.system_status)));
  AppendMember(out, "degradation_rate", JsonNumber(r.degradation_rate));
  // This nested object is opened by hand, so storage_health must end without a comma and the three
  // closing braces end components, degradation and the document in turn.
  out += "\"components\":{";
  AppendMember(out, "cpu_health", JsonNumber(r.cpu_health));
  AppendMember(out, "memory_health", JsonNumber(r.memory_health));
  AppendMember(out, "gpu_health", JsonNumber(r.gpu_health));
  AppendMember(out, "storage_health", JsonNumber(r.storage_health), false);
  out += "}}}";
  return out;
}

std::string PredictionsJson(const std::vector<std::pair<std::string, FailurePrediction>>& predictions) {
  std::string out = "{\"predictions\":[";
  // A flag rather than the index decides on the comma, because skipped entries may come first.
  bool first = true;
  for (const auto& [type, p] : predictions) {
    // Written as a negation so that a NaN probability is dropped too. Exactly 0.1 is also left
    // out.
    if (!(p.failure_probability > 0.1)) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    AppendMember(out, "component_type", QuoteJson(type));
    AppendMember(out, "component_id", QuoteJson(p.component_id));
    AppendMember(out, "failure_probability", JsonNumber(p.failure_probability));
    AppendMember(out, "time_to_failure_hours", std::to_string(p.time_to_failure_hours));
    AppendMember(out, "confidence", JsonNumber(p.confidence));
    AppendMember(out, "is_critical", p.is_critical ? "true" : "false");
    AppendMember(out, "recommendation", QuoteJson(p.recommendation));
    std::string factors;
    AppendTexts(factors, p.risk_factors);
    AppendMember(out, "risk_factors", factors, false);
    out += '}';
  }
  out += "]}";
  return out;
}

// The analyses run on this engine itself, which in the service is the
// process-wide one the analyzer members would ask; an engine of its own (a
// tool's, a test's) thus reports on its own metrics.
std::string CHEEngine::GetBottlenecksJson() {
  // Same shape as a report without a bottleneck, so readers need no special case for a missing
  // analyzer.
  if (!bottleneck_analyzer_) return "{\"bottlenecks\":[]}";
  const BottleneckAnalysis a = AnalyzeBottlenecksIntelligent(GetCurrentMetrics());
  return BottlenecksJson(a, GetLearningStatus().confidenceScore);
}

std::string CHEEngine::GetDegradationJson() {
  if (!degradation_scorer_) {
    // Without a scorer the answer is full health, with an empty components object and no
    // degradation_rate; readers have to cope with those members being absent.
    return "{\"degradation\":{\"overall_health\":100,\"system_status\":\"Healthy\",\"components\":{}}}";
  }
  return DegradationJson(GenerateIntelligentHealthReport(GetCurrentMetrics()));
}

std::string CHEEngine::GetPredictionsJson() {
  if (!failure_predictor_) return "{\"predictions\":[]}";
  // One snapshot serves all four component types, so their predictions rest on the same readings.
  const StateMetrics metrics = GetCurrentMetrics();
  std::vector<std::pair<std::string, FailurePrediction>> predictions;
  for (const char* type : {"CPU", "Memory", "GPU", "Disk"}) {
    predictions.emplace_back(type, failure_predictor_->PredictComponentFailure(metrics, type));
  }
  return PredictionsJson(predictions);
}

std::string CHEEngine::GetCloudStatsJson() {
  const CloudCounters& k = cloud_counters_;
  // Each counter is loaded once into a local, so the average is worked out from the same two
  // numbers that are printed, even if requests finish meanwhile.
  const std::int32_t success = k.advice_success.load();
  const std::int32_t failure = k.advice_failure.load();
  // Widened before the addition, since two large 32-bit counts could overflow.
  const std::int64_t requests = static_cast<std::int64_t>(success) + failure;
  // Successes and failures share one average: 2000 ms over 3 successes and 1 failure gives 500.
  // With no request yet it is 0 instead of a division by zero.
  const double average_ms =
      requests < 1 ? 0.0 : static_cast<double>(k.advice_total_ms.load()) / static_cast<double>(requests);

  std::int32_t fresh_minutes = 5;
  try {
    fresh_minutes = ConfigManager::GetInstance().GetSnapshot().cloudConnectivityFreshMinutes;
  } catch (const std::exception&) {
    fresh_minutes = 5;
  }
  // A configured value below 1 falls back to 5 minutes, as does a configuration that cannot be
  // read.
  if (fresh_minutes < 1) fresh_minutes = 5;
  const brenmoor::platform::SystemTime now = runtime_->SystemNow();
  const std::int64_t last_ok = k.conn_last_ok_ms.load();
  // A last_ok below 1 means no good connection is on record. With 5 minutes the limit is 300000
  // ms, and an age of exactly that still counts as ok.
  const bool cloud_ok = last_ok >= 1 && UnixMillis(now) - last_ok <= static_cast<std::int64_t>(fresh_minutes) * 60000;

  // Every member up to the closing opp_ pair keeps its trailing comma, since that pair always
  // follows.
  std::string out = "{";
  AppendMember(out, "advice_success", std::to_string(success));
  AppendMember(out, "advice_failure", std::to_string(failure));
  AppendMember(out, "advice_cache_hits", std::to_string(k.advice_cache_hits.load()));
  AppendMember(out, "advice_avg_ms", JsonNumber(average_ms));
  AppendMember(out, "cloud_ok", cloud_ok ? "true" : "false");
  AppendMember(out, "last_success_ms", std::to_string(k.last_success_ms.load()));
  AppendMember(out, "last_failure_ms", std::to_string(k.last_failure_ms.load()));
  AppendMember(out, "conn_last_ok_ms", std::to_string(last_ok));
  AppendMember(out, "conn_last_err_ms", std::to_string(k.conn_last_err_ms.load()));
  AppendMember(out, "rollup_flushes", std::to_string(k.rollup_flushes.load()));
  AppendMember(out, "rollup_states_total", std::to_string(k.rollup_states_total.load()));
  AppendMember(out, "rollup_samples_total", std::to_string(k.rollup_samples_total.load()));

  // Each member is written whole or not at all, so a failure part-way keeps
  // the document valid.
  try {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the local buffer instead of shared static storage, so concurrent callers
    // do not disturb each other. A failure is thrown to the catch below and costs only the
    // seasonal figures.
    if (localtime_r(&seconds, &local) == nullptr) throw std::runtime_error("local time");
    const std::int32_t hour = local.tm_hour;
    double cpu_usage = 0, gpu_usage = 0, cpu_temp = 0, gpu_temp = 0;
    {
      // The readings are copied out and this lock is released before seasonal_mutex_ is taken, so
      // the two are not held together here. A temperature not yet seen is reported as 0.
      std::lock_guard lock(readings_mutex_);
      cpu_usage = last_cpu_usage_;
      gpu_usage = last_gpu_usage_;
      cpu_temp = has_last_cpu_temperature_ ? last_cpu_temperature_ : 0.0;
      gpu_temp = has_last_gpu_temperature_ ? last_gpu_temperature_ : 0.0;
    }
    // Bands are 20 points wide: 45 gives 2, 99 gives 4, 100 gives 5. NaN and negative usage land
    // in band 0. The clamp comes before the cast because converting an out-of-range double to an
    // integer is undefined.
    const auto band_of = [](double usage) {
      const double band = std::isfinite(usage) ? std::trunc(usage / 20.0) : 0.0;
      return static_cast<std::int32_t>(std::clamp(band, 0.0, 5.0));
    };
    const std::int32_t cpu_band = band_of(cpu_usage);
    const std::int32_t gpu_band = band_of(gpu_usage);
    double cpu_baseline = 0, gpu_baseline = 0;
    {
      std::lock_guard lock(seasonal_mutex_);
      // find instead of operator[], so asking does not add empty baselines. An hour and band
      // without an entry leaves the baseline at 0.
      if (const auto it = seasonal_baselines_.find(MakeSeasonalKey("CPU", hour, cpu_band));
          it != seasonal_baselines_.end()) {
        cpu_baseline = it->second.mean_temperature;
      }
      if (const auto it = seasonal_baselines_.find(MakeSeasonalKey("GPU", hour, gpu_band));
          it != seasonal_baselines_.end()) {
        gpu_baseline = it->second.mean_temperature;
      }
    }
    // Collected apart from out, so an exception between two members leaves the document as it was.
    std::string seasonal;
    AppendMember(seasonal, "hour_of_day", std::to_string(hour));
    // Only the CPU's band is shown; baseline_gpu_c is looked up with the GPU's own band, which may
    // differ.
    AppendMember(seasonal, "load_band", std::to_string(cpu_band));
    AppendMember(seasonal, "baseline_cpu_c", JsonNumber(cpu_baseline));
    AppendMember(seasonal, "current_cpu_c", JsonNumber(cpu_temp));
    AppendMember(seasonal, "baseline_gpu_c", JsonNumber(gpu_baseline));
    AppendMember(seasonal, "current_gpu_c", JsonNumber(gpu_temp));
    out += seasonal;
  } catch (...) {
    // The seasonal figures are left out.
  }

  // The exporter starts with the first rollup sample; before it, none.
  std::int64_t opportunistic_last_ms = 0;
  std::int32_t opportunistic_today = 0;
  {
    std::lock_guard lock(cloud_mutex_);
    // The member is read directly because GetCloudExporter would create an exporter merely to
    // answer this question.
    if (cloud_exporter_) {
      opportunistic_last_ms = cloud_exporter_->OpportunisticLastMs();
      opportunistic_today = cloud_exporter_->OpportunisticSentToday();
    }
  }
  // out ends in a comma here with or without the seasonal figures, so this pair can follow
  // directly and close the document.
  out += "\"opp_last_ms\":" + std::to_string(opportunistic_last_ms) +
         ",\"opp_sent_today\":" + std::to_string(opportunistic_today) + "}";
  return out;
}

// Gives lines such as "CPU: <action> (confidence: 87%)", where a confidence of 0.876 is cut to 87.
// Without feedback learning the list is empty.
std::vector<std::string> CHEEngine::GetRecommendations() {
  std::vector<std::string> lines;
  if (!feedback_learning_) return lines;
  for (const FeedbackRecommendation& r : feedback_learning_->GenerateRecommendations()) {
    // Truncated toward zero; a figure that is not a number counts as 0.
    const double percent = std::isfinite(r.confidence) ? std::trunc(r.confidence * 100.0) : 0.0;
    // The clamp keeps the value well inside the 64-bit range before the cast.
    const auto whole = static_cast<std::int64_t>(std::clamp(percent, -1e15, 1e15));
    lines.push_back(r.component_type + ": " + r.action + " (confidence: " + std::to_string(whole) + "%)");
  }
  return lines;
}

// Returns an array of signatures, highest execution count first. With no collector, no signatures
// or any exception the result is an empty string, not [], so callers must not parse it unchecked.
// A maxCount of 0 with signatures present does give [].
std::string CHEEngine::GetProcessSignaturesJson(std::size_t maxCount) {
  try {
    if (!signature_collector_) return "";
    std::vector<BehavioralSignature> signatures = signature_collector_->GetSignatures();
    if (signatures.empty()) return "";
    std::sort(signatures.begin(), signatures.end(), [](const BehavioralSignature& a, const BehavioralSignature& b) {
      return a.executionCount > b.executionCount;
    });
    // Cut after sorting, so the signatures run most often are the ones kept. The order among equal
    // counts is not fixed.
    if (signatures.size() > maxCount) signatures.resize(maxCount);

    // Sum and number of GPU samples per normalized process name.
    std::map<std::string, std::pair<double, int>> gpu;
    bool gpu_known = true;
    try {
      const brenmoor::platform::SteadyTime since = runtime_->SteadyNow() - std::chrono::seconds(12);
      std::lock_guard lock(process_samples_mutex_);
      for (const ProcessSample& sample : process_samples_) {
        // Only samples of the last 12 seconds with GPU use count, so the average describes active
        // moments: 0, 30 and 50 give 40, not 27.
        if (sample.time > since && sample.gpu_percent > 0) {
          // A new entry starts at sum 0 and count 0. Both this key and the later look-up go
          // through NormalizeProcessName, otherwise the names might not meet.
          auto& [sum, count] = gpu[NormalizeProcessName(sample.name)];
          sum += sample.gpu_percent;
          ++count;
        }
      }
    } catch (...) {
      // A failure here costs only the GPU figures: partial sums are ignored and every process
      // reports 0.
      gpu_known = false;
    }

    std::string out = "[";
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      const BehavioralSignature& s = signatures[i];
      if (i != 0) out += ',';
      out += '{';
      AppendMember(out, "process_name", QuoteJson(s.processName));
      if (!s.processPath.empty()) AppendMember(out, "process_path", QuoteJson(s.processPath));
      AppendMember(out, "avg_cpu_usage", JsonNumber(s.avgCpuUsage));
      AppendMember(out, "avg_memory_mb", JsonNumber(s.avgMemoryMb));
      AppendMember(out, "avg_io_mbps", JsonNumber(s.avgIoMbps));
      AppendMember(out, "avg_network_mbps", JsonNumber(s.avgNetworkMbps));
      double gpu_average = 0.0;
      if (gpu_known) {
        if (const auto it = gpu.find(NormalizeProcessName(s.processName)); it != gpu.end() && it->second.second > 0) {
          gpu_average = it->second.first / it->second.second;
        }
      }
      AppendMember(out, "avg_gpu_usage", JsonNumber(gpu_average));
      AppendMember(out, "trust_score", JsonNumber(s.trustScore));
      AppendMember(out, "execution_count", std::to_string(s.executionCount));
      // Integer division, so any lastSeen below 10,000,000 becomes 0 and last_seen is omitted. The
      // same test decides whether anomaly_count is the last member and goes without a comma.
      const std::int64_t last_seen = s.lastSeen / 10'000'000;
      AppendMember(out, "anomaly_count", std::to_string(s.anomalyCount), last_seen > 0);
      if (last_seen > 0) AppendMember(out, "last_seen", std::to_string(last_seen), false);
      out += '}';
    }
    out += ']';
    return out;
  } catch (...) {
    return "";
  }
}

}  // namespace Brenmoor::CHE
