/*
 * Turns a stream of machine snapshots into two kinds of learned records: load ranges keyed by
 * local time, and profiles of high load. LearnFromMetrics appends to a bounded history and, once
 * that holds ten snapshots, runs both detectors over all of it. UpdatePatterns separately refines
 * the stored temporal patterns whose calendar keys match a given time. Both entry points take the
 * history lock before the patterns lock; the detectors take neither and rely on their caller. The
 * getters hand out copies.
 */
#include "Core/che/pattern_memory.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;

// trunc() as an integer for ids and buckets; a value that is not finite, or
// beyond any load, would make the conversion undefined.
std::int64_t TruncToInteger(double value) {
  if (!std::isfinite(value)) return 0;
  // The bounds lie well inside 64 bits, and trunc drops the fraction toward zero: 47.9 gives 47.
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -1e15, 1e15)));
}

std::int32_t SaturatingIncrement(std::int32_t value) {
  return value < std::numeric_limits<std::int32_t>::max() ? value + 1 : value;
}

// Averages one member, chosen by a pointer to member. An empty window gives 0 instead of a
// division by zero, while a single NaN reading makes the whole mean NaN.
template <class Field>
double MeanOf(const MetricsWindow& window, Field field) {
  double sum = 0.0;
  for (const auto& m : window) sum += m.*field;
  return window.empty() ? 0.0 : sum / static_cast<double>(window.size());
}

}  // namespace

void ResourceRange::Update(double x) {
  if (!std::isfinite(x)) return;
  // The first value sets the fields directly, because the zeros of an empty range would otherwise
  // count as a real minimum or maximum.
  if (count == 0) {
    min = max = mean = x;
    stddev = 0.0;
    count = 1;
    return;
  }
  // Past the int32 limit the count stays put and the range keeps learning
  // with that weight.
  const double n = static_cast<double>(count);
  // The variance step needs the distance of x from the mean both before and after the update.
  // After a first value of 10, the value 20 gives mean 15 and variance (0 + 10 * 5) / 2 = 25, so
  // stddev becomes 5.
  const double m = mean;
  min = std::min(min, x);
  max = std::max(max, x);
  mean = (n * m + x) / (n + 1.0);
  const double variance = (stddev * stddev * n + (x - m) * (x - mean)) / (n + 1.0);
  stddev = std::sqrt(std::max(variance, 0.0));
  count = SaturatingIncrement(count);
}

LocalTimeFields LocalFieldsOf(std::int64_t ticks) {
  std::int64_t seconds = ticks / kTicksPerSecond;
  // Division rounds toward zero, so a partial second before 1970 needs one second less: -1 tick
  // gives 0, then -1, the last second of 1969 in UTC.
  if (ticks % kTicksPerSecond < 0) --seconds;
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  LocalTimeFields fields;
  if (localtime_r(&time, &local) == nullptr) return fields;
  fields.hour = local.tm_hour;
  fields.minute = local.tm_min;
  fields.day_of_week = local.tm_wday;
  fields.day_of_month = local.tm_mday;
  fields.month = local.tm_mon + 1;
  return fields;
}

bool TemporalPattern::MatchesTime(std::int64_t ticks) const {
  const LocalTimeFields t = LocalFieldsOf(ticks);
  return (hour_of_day == -1 || hour_of_day == t.hour) && (day_of_week == -1 || day_of_week == t.day_of_week) &&
         (day_of_month == -1 || day_of_month == t.day_of_month) &&
         (month_of_year == -1 || month_of_year == t.month);
}

double ActivityPattern::Similarity(const MetricsWindow& window) const {
  const std::size_t length = cpu_sequence.size();
  // The pattern must fit inside the window, and the three sequences share one index, so a shorter
  // memory or disk sequence would be read past its end.
  if (length == 0 || window.size() < length || memory_sequence.size() < length || disk_io_sequence.size() < length) {
    return 0.0;
  }
  // The newest records are compared: a window of 12 and a pattern of 10 use records 2 to 11.
  const std::size_t first = window.size() - length;
  double total = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const StateMetrics& m = window[first + i];
    // Differences are scaled by 100 for percentages and by 500 for disk, then averaged. Gaps of 10
    // in memory, 20 in CPU and 50 in disk give (0.1 + 0.2 + 0.1) / 3, about 0.133.
    total += (std::abs(m.memory_usage - memory_sequence[i]) / 100.0 + std::abs(m.cpu_usage - cpu_sequence[i]) / 100.0 +
              std::abs(m.disk_io - disk_io_sequence[i]) / 500.0) /
             3.0;
  }
  const double d = total / static_cast<double>(length);
  double s = 1.0 - d;
  // A distance within the tolerance scores at least 0.8. With a tolerance of 0.3, a distance of
  // 0.25 rises from 0.75 to 0.8.
  if (d <= variation_tolerance) s = std::max(s, 0.8);
  // A NaN reading makes no pattern similar.
  if (std::isnan(s)) return 0.0;
  return std::clamp(s, 0.0, 1.0);
}

// Replaces the stored profile with the window instead of blending the two, while the sample count,
// confidence and occurrence times carry on from earlier calls.
void ActivityPattern::Update(const MetricsWindow& window, std::int64_t now) {
  if (window.empty()) return;
  cpu_sequence.clear();
  memory_sequence.clear();
  disk_io_sequence.clear();
  peak_cpu = peak_memory = peak_disk_io = 0.0;
  total_network_mb = 0.0;
  for (const auto& m : window) {
    cpu_sequence.push_back(m.cpu_usage);
    memory_sequence.push_back(m.memory_usage);
    disk_io_sequence.push_back(m.disk_io);
    // std::max keeps its first argument when the second is NaN, so with this argument order a NaN
    // reading leaves the peak alone.
    peak_cpu = std::max(peak_cpu, m.cpu_usage);
    peak_memory = std::max(peak_memory, m.memory_usage);
    peak_disk_io = std::max(peak_disk_io, m.disk_io);
    total_network_mb += m.network_download;
  }
  typical_duration_seconds = static_cast<std::int32_t>(std::min<std::size_t>(window.size(), INT32_MAX));
  sample_count = SaturatingIncrement(sample_count);
  // The first sample gives 0.35 and each further one adds 0.05, until the thirteenth reaches the
  // cap of 0.95.
  confidence_score = std::min(0.3 + 0.05 * sample_count, 0.95);
  last_seen = now;
  AddOccurrence(now);
}

void ActivityPattern::AddOccurrence(std::int64_t ticks) {
  occurrence_times.push_back(ticks);
  if (occurrence_times.size() > kOccurrenceCapacity) {
    occurrence_times.erase(occurrence_times.begin(),
                           occurrence_times.begin() +
                               static_cast<std::ptrdiff_t>(occurrence_times.size() - kOccurrenceCapacity));
  }
}

PatternMemory::PatternMemory(PatternMemoryOptions options) : options_(std::move(options)) {}

std::int64_t PatternMemory::NowTicks() const { return StateMetrics::TicksOf(options_.runtime->SystemNow()); }

std::int32_t PatternMemory::GetHourOfDay(std::int64_t ticks) { return LocalFieldsOf(ticks).hour; }

void PatternMemory::LearnFromMetrics(const StateMetrics& metrics, std::int32_t /*state*/) {
  std::lock_guard history_lock(history_mutex_);
  history_.push_back(metrics);
  while (history_.size() > kHistoryCapacity) history_.pop_front();
  if (history_.size() < kMinimumWindow) return;
  // Detection reads the history in place: it holds the history lock for its
  // whole run, so no copy is needed.
  std::lock_guard patterns_lock(patterns_mutex_);
  DetectNewTemporalPattern(history_);
  DetectActivityPattern(history_);
}

void PatternMemory::AddTemporalPattern(TemporalPattern pattern) {
  if (temporal_patterns_.size() >= kPatternCapacity) return;
  // The first pattern with an id wins. A later one is dropped together with its ranges, and the
  // stored one goes on learning through UpdatePatterns.
  const bool known = std::any_of(temporal_patterns_.begin(), temporal_patterns_.end(),
                                 [&](const TemporalPattern& p) { return p.pattern_id == pattern.pattern_id; });
  if (known) return;
  // Copied before the move, since the log line needs the text after the pattern has been handed
  // over.
  const std::string description = pattern.description;
  temporal_patterns_.push_back(std::move(pattern));
  Logging::Logger::GetInstance().Log(Logging::LogComponent::CheEngine, Logging::LogLevel::Info,
                                     "[PATTERN] NEW: " + description +
                                         " (Total: " + std::to_string(temporal_patterns_.size()) + ")");
}

void PatternMemory::DetectNewTemporalPattern(const MetricsWindow& window) {
  if (window.size() < kMinimumWindow) return;
  const std::int64_t now = NowTicks();
  const LocalTimeFields local = LocalFieldsOf(now);
  const int hour = local.hour;
  const double avg_cpu = MeanOf(window, &StateMetrics::cpu_usage);
  const double avg_memory = MeanOf(window, &StateMetrics::memory_usage);
  const double avg_gpu = MeanOf(window, &StateMetrics::gpu_usage);
  // Cuts the mean to a multiple of ten, so 47.3 becomes 4 and then 40; small changes in load thus
  // lead to the same id.
  const std::int64_t bucket = TruncToInteger(avg_cpu / 10.0) * 10;

  const auto fresh = [&](std::string id, double confidence, std::string description) {
    TemporalPattern p;
    p.pattern_id = std::move(id);
    p.granularity = 0;
    p.occurrence_count = 1;
    p.confidence_score = confidence;
    p.created_at = p.last_matched = now;
    p.description = std::move(description);
    return p;
  };

  {
    TemporalPattern p = fresh("hour_" + std::to_string(hour) + "_cpu_" + std::to_string(bucket), 0.5,
                              "Hour " + std::to_string(hour) + " CPU~" + std::to_string(bucket) + "%");
    p.hour_of_day = hour;
    p.day_of_week = local.day_of_week;
    for (const auto& m : window) {
      p.cpu_range.Update(m.cpu_usage);
      p.gpu_range.Update(m.gpu_usage);
      p.memory_range.Update(m.memory_usage);
      p.disk_range.Update(m.disk_io);
      p.network_range.Update(m.network_download);
    }
    AddTemporalPattern(std::move(p));
  }

  // No calendar key is set here, so this pattern matches at any time. Means of 55.8 and 61.2 give
  // the id high_55_61.
  if (avg_cpu > 50 || avg_memory > 70 || avg_gpu > 40) {
    const std::string c = std::to_string(TruncToInteger(avg_cpu));
    const std::string m = std::to_string(TruncToInteger(avg_memory));
    TemporalPattern p = fresh("high_" + c + "_" + m, 0.6, "HighUsage CPU:" + c + "% Mem:" + m + "%");
    for (const auto& record : window) {
      p.cpu_range.Update(record.cpu_usage);
      p.memory_range.Update(record.memory_usage);
      p.gpu_range.Update(record.gpu_usage);
    }
    AddTemporalPattern(std::move(p));
  }

  // Holds while the local minute is 0, 15, 30 or 45. The id uses the plain number and the
  // description a padded one: min_9_0 and 15min@9:00.
  if (local.minute % 15 == 0) {
    const std::string minute = local.minute < 10 ? "0" + std::to_string(local.minute) : std::to_string(local.minute);
    TemporalPattern p = fresh("min_" + std::to_string(hour) + "_" + std::to_string(local.minute), 0.4,
                              "15min@" + std::to_string(hour) + ":" + minute);
    p.hour_of_day = hour;
    for (const auto& record : window) {
      p.cpu_range.Update(record.cpu_usage);
      p.memory_range.Update(record.memory_usage);
    }
    AddTemporalPattern(std::move(p));
  }
}

void PatternMemory::DetectActivityPattern(const MetricsWindow& window) {
  if (window.size() < kMinimumWindow) return;
  const double cpu = MeanOf(window, &StateMetrics::cpu_usage);
  const double memory = MeanOf(window, &StateMetrics::memory_usage);
  const double disk = MeanOf(window, &StateMetrics::disk_io);
  // Negating the whole test makes NaN means count as no load, since every comparison with NaN is
  // false.
  if (!(cpu > 30 || memory > 50 || disk > 50)) return;
  if (activity_patterns_.size() >= kPatternCapacity) return;
  const std::int64_t now = NowTicks();
  // The first pattern above 0.7 absorbs the window, so the stored order decides between two close
  // ones.
  for (auto& pattern : activity_patterns_) {
    if (pattern.Similarity(window) > 0.7) {
      pattern.Update(window, now);
      return;
    }
  }
  const std::string n = std::to_string(activity_patterns_.size());
  ActivityPattern pattern;
  pattern.first_seen = pattern.last_seen = now;
  pattern.pattern_id = "activity_" + n;
  pattern.activity_name = "UnknownActivity_" + n;
  pattern.Update(window, now);
  activity_patterns_.push_back(std::move(pattern));
}

void PatternMemory::UpdatePatterns(const StateMetrics& metrics, const std::int64_t& now_ticks) {
  std::lock_guard history_lock(history_mutex_);
  std::lock_guard patterns_lock(patterns_mutex_);
  const std::int64_t now = NowTicks();
  for (auto& pattern : temporal_patterns_) {
    if (!pattern.MatchesTime(now_ticks)) continue;
    pattern.cpu_range.Update(metrics.cpu_usage);
    pattern.gpu_range.Update(metrics.gpu_usage);
    pattern.memory_range.Update(metrics.memory_usage);
    pattern.disk_range.Update(metrics.disk_io);
    pattern.network_range.Update(metrics.network_download);
    pattern.occurrence_count = SaturatingIncrement(pattern.occurrence_count);
    // A pattern that starts at 0.5 needs about 45 matches to reach the cap.
    pattern.confidence_score = std::min(pattern.confidence_score + 0.01, 0.95);
    pattern.last_matched = now;
  }
  if (history_.size() < kMinimumWindow) return;
  // The size check above keeps this iterator inside the deque; with fewer than ten records it
  // would point before the beginning.
  const MetricsWindow window(history_.end() - static_cast<std::ptrdiff_t>(kMinimumWindow), history_.end());
  for (auto& pattern : activity_patterns_) {
    if (pattern.Similarity(window) > 0.8) {
      pattern.last_seen = now_ticks;
      pattern.AddOccurrence(now_ticks);
    }
  }
}

std::vector<TemporalPattern> PatternMemory::GetTemporalPatterns() const {
  std::lock_guard lock(patterns_mutex_);
  return temporal_patterns_;
}

std::vector<ActivityPattern> PatternMemory::GetActivityPatterns() const {
  std::lock_guard lock(patterns_mutex_);
  return activity_patterns_;
}

std::uint32_t PatternMemory::GetPatternCount() const {
  // One lock covers both sizes, so the sum belongs to a single moment.
  std::lock_guard lock(patterns_mutex_);
  return static_cast<std::uint32_t>(temporal_patterns_.size() + activity_patterns_.size());
}

std::size_t PatternMemory::HistorySize() const {
  std::lock_guard lock(history_mutex_);
  return history_.size();
}

}  // namespace Brenmoor::CHE
