#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// Running statistics of one metric; count 0 means empty (all fields 0).
struct ResourceRange {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double stddev = 0.0;  // population
  std::int32_t count = 0;

  // A value that is not finite is not counted: it would turn the mean and
  // spread into NaN for good.
  void Update(double x);
};

// The calendar fields of a time in 100-ns ticks since 1970, in local time.
struct LocalTimeFields {
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int day_of_week = 0;  // 0..6, 0 = Sunday
  int day_of_month = 1;
  int month = 1;  // 1..12
};
LocalTimeFields LocalFieldsOf(std::int64_t ticks);

// A time-of-day key with the load ranges seen at it.
struct TemporalPattern {
  std::string pattern_id;
  std::int32_t granularity = 0;
  std::int32_t hour_of_day = -1;
  std::int32_t day_of_week = -1;
  std::int32_t day_of_month = -1;
  std::int32_t month_of_year = -1;
  ResourceRange cpu_range;
  ResourceRange gpu_range;
  ResourceRange memory_range;
  ResourceRange disk_range;
  ResourceRange network_range;
  std::int32_t occurrence_count = 0;
  double confidence_score = 0.0;
  std::int64_t last_matched = StateMetrics::NowTicks();
  std::int64_t created_at = last_matched;
  std::string description;
  bool enabled = true;

  // True when every calendar key that is not -1 equals the time's field.
  bool MatchesTime(std::int64_t ticks) const;
};

using MetricsWindow = std::deque<StateMetrics>;

// A burst of high load with its resource profile.
struct ActivityPattern {
  static constexpr std::size_t kOccurrenceCapacity = 1000;

  std::string pattern_id;
  std::string activity_name;
  std::vector<double> cpu_sequence;
  std::vector<double> memory_sequence;
  std::vector<double> disk_io_sequence;
  std::int32_t typical_duration_seconds = 0;
  double peak_cpu = 0.0;
  double peak_memory = 0.0;
  double peak_disk_io = 0.0;
  double total_network_mb = 0.0;
  double variation_tolerance = 0.2;
  // The newest kOccurrenceCapacity times, oldest first: a pattern matched
  // every few seconds for months would otherwise grow without end.
  std::vector<std::int64_t> occurrence_times;
  std::int32_t sample_count = 0;
  double confidence_score = 0.0;
  std::int64_t first_seen = StateMetrics::NowTicks();
  std::int64_t last_seen = first_seen;
  bool user_labeled = false;

  // How close the window's last records are to this pattern, 0..1.
  double Similarity(const MetricsWindow& window) const;
  void Update(const MetricsWindow& window, std::int64_t now = StateMetrics::NowTicks());
  void AddOccurrence(std::int64_t ticks);
};

struct PatternMemoryOptions {
  // The clock of new patterns and matches.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
};

// Learns when and how this machine is used from a bounded history of its
// state snapshots.
class PatternMemory {
 public:
  static constexpr std::size_t kHistoryCapacity = 3600;
  static constexpr std::size_t kPatternCapacity = 1000;
  static constexpr std::size_t kMinimumWindow = 10;

  explicit PatternMemory(PatternMemoryOptions options = {});

  void LearnFromMetrics(const StateMetrics& metrics, std::int32_t state);
  void UpdatePatterns(const StateMetrics& metrics, const std::int64_t& now_ticks);
  std::vector<TemporalPattern> GetTemporalPatterns() const;
  std::vector<ActivityPattern> GetActivityPatterns() const;
  std::uint32_t GetPatternCount() const;
  std::size_t HistorySize() const;

  void DetectNewTemporalPattern(const MetricsWindow& window);  // under patterns_mutex_
  void DetectActivityPattern(const MetricsWindow& window);     // under patterns_mutex_
  static std::int32_t GetHourOfDay(std::int64_t ticks);

 private:
  std::int64_t NowTicks() const;
  // Adds `pattern` unless its id is known or the list is full.
  void AddTemporalPattern(TemporalPattern pattern);

  const PatternMemoryOptions options_;
  MetricsWindow history_;  // newest at the back
  std::vector<TemporalPattern> temporal_patterns_;
  std::vector<ActivityPattern> activity_patterns_;
  // Lock order: history_mutex_ before patterns_mutex_.
  mutable std::mutex history_mutex_;
  mutable std::mutex patterns_mutex_;
};

}  // namespace Brenmoor::CHE
