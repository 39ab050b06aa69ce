// Read operations on the engine's baselines, anomaly memory and sustained
// conditions, for the per-sample pipeline and the save manager.

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {
namespace {

// 2 x value / spread, truncated. A zero spread or a quotient beyond int
// range would otherwise turn infinity into an undefined conversion.
std::int32_t AnomalySeverity(double value, double spread) {
  // A value of 5 with a spread of 4 gives 2.5, stored as severity 2.
  const double ratio = 2.0 * value / spread;
  // Also catches 0 / 0, which is NaN; both cases yield severity 0.
  if (!std::isfinite(ratio)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(ratio), kMin, kMax));
}

}  // namespace

CHEEngine::ComponentBaseline CHEEngine::GetContextualBaseline(const std::string& component_type,
                                                              const std::string& metric_name,
                                                              const std::string& state_name) {
  // Joined with the state name this forms the learned key, for example CPU_temperature_idle;
  // without it, the key of the general baseline.
  const std::string key = component_type + "_" + metric_name;
  std::lock_guard hold(baselines_mutex_);
  auto learned = learned_baselines_.find(key + "_" + state_name);
  // The state's own baseline is trusted only from 31 samples on; up to 30 the general one answers.
  if (learned != learned_baselines_.end() && learned->second.count > 30) return learned->second;
  // operator[] creates an empty baseline for an unknown key, so this look-up can change the map
  // and needs the mutex. The caller gets a copy, valid after the lock is gone.
  return baselines_[key];
}

// The result has exactly n values whatever is stored. The last stored values come first in their
// stored order, and the rest is filled with the mean: n = 5 with 10 and 12 stored and a mean of 11
// gives 10, 12, 11, 11, 11. An unknown key gives n zeros.
std::vector<double> CHEEngine::GetRecentValues(const std::string& key, std::size_t n) {
  std::lock_guard hold(baselines_mutex_);
  auto found = baselines_.find(key);
  if (found == baselines_.end()) return std::vector<double>(n, 0.0);
  const std::deque<double>& recent = found->second.recent_values;
  const std::size_t take = std::min(n, recent.size());
  std::vector<double> values(recent.end() - static_cast<std::ptrdiff_t>(take), recent.end());
  values.resize(n, found->second.mean);
  return values;
}

CHEEngine::BaselineSummary CHEEngine::GetBaselineSummary() {
  BaselineSummary summary;
  std::lock_guard hold(baselines_mutex_);
  // Relies on the lock taken above. It uses find so that a missing component reads as 0 without
  // being added.
  auto mean_of = [this](const char* key) {
    auto found = baselines_.find(key);
    return found == baselines_.end() ? 0.0 : found->second.mean;
  };
  summary.cpuMean = mean_of("CPU");
  summary.memoryMean = mean_of("Memory");
  summary.gpuMean = mean_of("GPU");
  summary.diskMean = mean_of("Disk");
  summary.networkMean = mean_of("Network");
  std::int64_t total = 0;
  double confidence = 0.0;
  int counted = 0;
  for (const auto& [key, baseline] : baselines_) {
    // Entries without samples, such as those GetContextualBaseline creates, would only pull the
    // average down.
    if (baseline.count < 1) continue;
    total += baseline.count;
    // Confidence grows by 0.08 per sample and is capped at 0.8 from the tenth on. Counts of 5 and
    // 20 give 0.4 and 0.8, so an average of 0.6.
    confidence += std::min(0.08 * baseline.count, 0.8);
    ++counted;
  }
  // Summed in 64 bits and capped, so a large total cannot wrap to a negative number.
  summary.totalSamples = static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
  summary.averageConfidence = counted > 0 ? confidence / counted : 0.0;
  return summary;
}

std::vector<CHEEngine::AnomalyMemoryRecord> CHEEngine::GetAnomalyMemoryRecords(int max_count) {
  std::vector<AnomalyMemoryRecord> records;
  std::lock_guard hold(anomaly_memory_mutex_);
  const std::size_t n = anomaly_memory_.size();
  const std::size_t wanted = static_cast<std::size_t>(std::max(max_count, 0));
  // Takes the last entries: 50 stored and 20 wanted start at index 30. The comparison avoids an
  // unsigned wrap when fewer are stored, and a negative max_count yields none.
  const std::size_t start = n > wanted ? n - wanted : 0;
  records.reserve(n - start);
  for (std::size_t i = start; i < n; ++i) {
    const AnomalyMemoryEntry& entry = anomaly_memory_[i];
    AnomalyMemoryRecord record;
    record.timestamp = entry.time / 10'000'000;
    record.componentType = entry.component_type;
    record.componentId = entry.component_id;
    record.anomalyType = entry.key;
    record.severity = AnomalySeverity(entry.value, entry.std_dev);
    // Confidence and resolved are the same for every record; they are not stored with the entry.
    record.confidence = 0.75;
    record.description = "Anomaly detected in " + entry.key + " context: " + entry.context;
    record.resolved = false;
    records.push_back(std::move(record));
  }
  return records;
}

// Returns for how many whole seconds the condition has been reported without a long gap, 0 when it
// is new or starts over. Calls at 0, 10 and 25 s return 0, 10 and 25; the next at 60 s comes after
// a 35 s gap and returns 0. The steady clock keeps changes of the system time out of it.
int CHEEngine::TrackSustainedCondition(const std::string& condition, const std::string& component_id, double score) {
  constexpr std::int64_t kGapNs = 31'000'000'000;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime_->SteadyNow().time_since_epoch()).count();
  const std::string key = condition + "_" + component_id;
  std::lock_guard hold(deviation_mutex_);
  auto found = deviation_tracker_.find(key);
  if (found == deviation_tracker_.end()) {
    deviation_tracker_.emplace(key, SustainedCondition{condition, component_id, 0.0, now, now, 1, score, true});
    return 0;
  }
  SustainedCondition& tracked = found->second;
  // A gap of 31 s or more ends the old run, so start, count and peak all begin anew.
  if (now - tracked.last_seen >= kGapNs) {
    tracked.first_seen = now;
    tracked.last_seen = now;
    tracked.count = 1;
    tracked.peak_score = score;
    tracked.active = true;
    return 0;
  }
  tracked.count += 1;
  tracked.peak_score = std::max(tracked.peak_score, score);
  // Must follow the gap test, which needs the previous time. Moving it on each call lets a run
  // last as long as its calls stay less than 31 s apart.
  tracked.last_seen = now;
  tracked.active = true;
  return static_cast<int>((now - tracked.first_seen) / 1'000'000'000);
}

}  // namespace Brenmoor::CHE
