#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Brenmoor::CHE {

// Scores a value against a per-key baseline of its own: the latest values
// that its callers fed under that key. Each caller scores a value first and
// feeds it afterwards, so a value is never part of the baseline it is
// judged against. Both the window of a key and the number of keys are
// bounded; the key fed longest ago makes room for a new one.
class StatisticalAnomalyDetector {
 public:
  struct DetectionResult {
    double score = 0.0;
    std::string type = "normal";
    std::string description = "Value within normal range";
    std::vector<std::string> evidence;
  };

  struct Baseline {
    std::deque<double> recentValues;
    double mean = 0.0;
    double stdDev = 0.0;
  };

  // Values kept per key, and keys kept.
  static constexpr std::size_t kWindow = 100;
  static constexpr std::size_t kMaxKeys = 4096;

  StatisticalAnomalyDetector() = default;
  StatisticalAnomalyDetector(double sensitivity, double zThreshold);

  // `min_level`: a window whose recent level is smaller than this has no
  // sudden-change score, only its z-score (0: every level counts).
  DetectionResult Detect(const std::string& key, double value, double min_level = 0.0);
  // Adds a value to the key's window (the oldest leaves a full one) and
  // recomputes its mean and sample standard deviation. A value that is not
  // finite is not learned.
  void Learn(const std::string& key, double value);
  // Detect, then Learn, under one hold of the lock. `min_spread` is the
  // least standard deviation the z-score divides by, and the least recent
  // level the sudden-change ratio divides by (0: the window's own figures).
  DetectionResult DetectAndLearn(const std::string& key, double value, double min_spread = 0.0);
  // The number of keys held, and a copy of one key's baseline (none: empty).
  std::size_t KeyCount() const;
  Baseline BaselineOf(const std::string& key) const;

  // The scoring of one value against one baseline; an entry with fewer than
  // 10 recent values scores "normal".
  static DetectionResult Score(const Baseline& baseline, double value, double sensitivity, double zThreshold,
                               double min_spread = 0.0, double min_level = 0.0);

 private:
  struct Entry {
    Baseline baseline;
    std::uint64_t fed_at = 0;  // the feed count at its latest value
  };
  void LearnLocked(const std::string& key, double value);

  mutable std::mutex lock_;
  std::map<std::string, Entry> baselines_;  // under lock_
  std::uint64_t feeds_ = 0;                 // under lock_
  const double sensitivity_ = 1.0;
  const double zThreshold_ = 3.0;
};

}  // namespace Brenmoor::CHE
