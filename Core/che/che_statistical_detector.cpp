/*
 * Judges a value against the values learned earlier under the same key and reports a score, a type
 * and lines of evidence. Detect and DetectAndLearn look up the key's entry and pass its baseline
 * to Score, a pure function that combines two tests: distance from the window's mean, and a jump
 * from the newest values. LearnLocked is the one place that changes the map, the windows and the
 * feed counter, and it relies on its caller to hold lock_.
 */
#include "Core/che/che_statistical_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace Brenmoor::CHE {

StatisticalAnomalyDetector::StatisticalAnomalyDetector(double sensitivity, double zThreshold)
    : sensitivity_(sensitivity), zThreshold_(zThreshold) {}

// A key that was never fed gives the default result, score 0 and type "normal", and the lookup
// adds no entry for it.
StatisticalAnomalyDetector::DetectionResult StatisticalAnomalyDetector::Detect(const std::string& key, double value,
                                                                               double min_level) {
  std::lock_guard hold(lock_);
  auto found = baselines_.find(key);
  if (found == baselines_.end()) return DetectionResult{};
  return Score(found->second.baseline, value, sensitivity_, zThreshold_, 0.0, min_level);
}

void StatisticalAnomalyDetector::Learn(const std::string& key, double value) {
  std::lock_guard hold(lock_);
  LearnLocked(key, value);
}

// One hold of the lock covers both steps, so no other thread's value for this key can slip in
// between. It must go through LearnLocked: Learn would lock the non-recursive lock_ a second time
// on the same thread.
StatisticalAnomalyDetector::DetectionResult StatisticalAnomalyDetector::DetectAndLearn(const std::string& key,
                                                                                       double value,
                                                                                       double min_spread) {
  std::lock_guard hold(lock_);
  DetectionResult result;
  if (auto found = baselines_.find(key); found != baselines_.end()) {
    result = Score(found->second.baseline, value, sensitivity_, zThreshold_, min_spread);
  }
  LearnLocked(key, value);
  return result;
}

void StatisticalAnomalyDetector::LearnLocked(const std::string& key, double value) {
  // One NaN or infinity would spoil the mean and deviation until it left the window. Refused here,
  // it also cannot evict another key.
  if (!std::isfinite(value)) return;
  auto found = baselines_.find(key);
  if (found == baselines_.end()) {
    // Room is made before the new entry goes in: a fresh entry has fed_at 0 and would itself be
    // picked as the oldest.
    if (baselines_.size() >= kMaxKeys) {
      auto oldest = baselines_.begin();
      for (auto it = baselines_.begin(); it != baselines_.end(); ++it) {
        if (it->second.fed_at < oldest->second.fed_at) oldest = it;
      }
      baselines_.erase(oldest);
    }
    found = baselines_.emplace(key, Entry{}).first;
  }
  Entry& entry = found->second;
  // The counter rises with each value learned, so no two entries share a fed_at and the eviction
  // scan has no ties.
  entry.fed_at = ++feeds_;
  Baseline& b = entry.baseline;
  b.recentValues.push_back(value);
  while (b.recentValues.size() > kWindow) b.recentValues.pop_front();
  // Recomputed over the window in its order: a running update would carry
  // the rounding of every value that has left it.
  const std::size_t n = b.recentValues.size();
  double sum = 0.0;
  for (double v : b.recentValues) sum += v;
  b.mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double v : b.recentValues) squares += (v - b.mean) * (v - b.mean);
  // Dividing by n - 1 needs two values. For 2, 4 and 6 the mean is 4, the squares sum to 8, and
  // the deviation is sqrt(8 / 2) = 2.
  b.stdDev = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
}

std::size_t StatisticalAnomalyDetector::KeyCount() const {
  std::lock_guard hold(lock_);
  return baselines_.size();
}

StatisticalAnomalyDetector::Baseline StatisticalAnomalyDetector::BaselineOf(const std::string& key) const {
  std::lock_guard hold(lock_);
  auto found = baselines_.find(key);
  return found == baselines_.end() ? Baseline{} : found->second.baseline;
}

StatisticalAnomalyDetector::DetectionResult StatisticalAnomalyDetector::Score(const Baseline& baseline, double value,
                                                                              double sensitivity, double zThreshold,
                                                                              double min_spread, double min_level) {
  DetectionResult result;
  const std::size_t count = baseline.recentValues.size();
  if (count < 10) return result;

  // A constant window has deviation 0; without a min_spread it skips the z-score and is judged by
  // the jump test alone.
  const double spread = std::max(baseline.stdDev, min_spread);
  if (spread > 0) {
    const double z = std::abs(value - baseline.mean) / spread;
    if (z > zThreshold) {
      // With mean 50, spread 2 and value 58, z is 4; at threshold 3 and sensitivity 1 the score is
      // 4 / 5 = 0.8. The cap of 1 is reached at z = 5.
      result.score = std::min(1.0, z / 5.0 * sensitivity);
      result.type = "statistical";
      result.description = "Value significantly deviates from baseline";
      result.evidence.push_back("Z-score: " + std::to_string(z));
      result.evidence.push_back("Threshold: " + std::to_string(zThreshold));
    }
  }

  if (count > 1) {
    const std::size_t window = std::min<std::size_t>(count, 5);
    double sum = 0.0;
    for (std::size_t i = count - window; i < count; ++i) sum += baseline.recentValues[i];
    const double m = sum / static_cast<double>(window);
    // Against a level near nothing the ratio grows without bound (a drive
    // that idled at 0 MB/s and then reads is no "sudden change" of 10^8 %):
    // such a window is judged by its z-score alone.
    if (std::abs(m) < min_level) return result;
    // With a floor, a move of a few units on a figure near 0 is no sudden
    // change either: the recent level counts as at least the floor.
    const double level = std::abs(m) + 0.000001;
    // Five recent values of 40 and a new 70 give 30 / 40, about 0.75, which passes the 0.5 limit.
    // With a recent level of 2 and a min_spread of 10, a value of 6 gives 4 / 10 = 0.4 and stays
    // normal.
    const double change = std::abs(value - m) / (min_spread > 0 ? std::max(level, min_spread) : level);
    if (change > 0.5) {
      // The change is not capped at 1: 100 against a level of 40 scores about 1.5. Type and
      // description replace those of the z-score, while its evidence lines stay.
      result.score = std::max(result.score, change);
      result.type = "sudden_change";
      result.description = "Sudden change detected";
      char text[64];
      std::snprintf(text, sizeof(text), "%f", change * 100);
      result.evidence.push_back("Change rate: " + std::string(text) + "%");
    }
  }
  return result;
}

}  // namespace Brenmoor::CHE
