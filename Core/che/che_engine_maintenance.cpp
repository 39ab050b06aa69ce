// Periodic repair of the engine's learned state and the small helpers of
// the pipeline and the reports.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>

#include "Core/che/che_engine.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor::CHE {

namespace {

// Keeps the engine's learned state within bounds and answers the yes-or-no questions of the
// detection pipeline. Periodic repair trims histories, resets baselines with an unusable spread
// and replaces a neural network whose output is no longer finite. Incoming samples are checked for
// plausible values and readable text, baselines are updated one value at a time, and the tests for
// deviation, persistence, trend and cooldown judge from them. The cooldown and persistence tests
// change shared maps under their own locks, so each call counts as an event.
std::int64_t SecondsOf(brenmoor::platform::SteadyTime a, brenmoor::platform::SteadyTime b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count();
}

}  // namespace

// Each step takes its own lock and releases it before the next, so no two of these locks are held
// together and the network is tried without any.
void CHEEngine::ApplyCriticalFixes() {
  {
    std::lock_guard lock(baselines_mutex_);
    for (auto& [key, baseline] : baselines_) {
      auto& values = baseline.recent_values;
      // Trimming starts above 1000 values and drops the oldest 500, so 1001 become 501 and the
      // costly erase is not repeated on each pass.
      if (values.size() > 1000) values.erase(values.begin(), values.begin() + 500);
    }
  }
  if (auto network = neural_network_.load()) {
    // A network that answers NaN or infinity on a plain input has lost its
    // weights; a fresh one learns again instead of poisoning every score.
    const std::vector<double> output = network->Predict(std::vector<double>(20, 0.5));
    // Only the first output is looked at, and an empty answer leaves the network in place.
    if (!output.empty() && !std::isfinite(output.front())) neural_network_.store(MakeNeuralNetwork());
  }
  {
    std::lock_guard lock(alerts_mutex_);
    if (recent_alerts_.size() > 1000) recent_alerts_.erase(recent_alerts_.begin(), recent_alerts_.begin() + 500);
  }
  {
    std::lock_guard lock(baselines_mutex_);
    for (auto& [key, baseline] : baselines_) {
      // With a mean of 2, a deviation of 11 is above the limit of 10 and the baseline starts over.
      // The entry stays under its key and learns anew.
      if (baseline.std_dev > 5 * baseline.mean || baseline.std_dev < 0.001) baseline = ComponentBaseline{};
    }
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (sample_queue_.size() > 10000) {
      // Keeps the newest 1000 of more than 10000 waiting samples, giving up the backlog so that
      // the worker is back at current data.
      sample_queue_.erase(sample_queue_.begin(), sample_queue_.end() - 1000);
    }
  }
}

// Answers and records in one step: false means the alert may go out, and its time is noted at
// once. Call it once per alert, because a second call right after would report a cooldown.
bool CHEEngine::IsAlertInCooldown(const RecentAlert& alert) {
  std::string key = alert.title + "_" + alert.system_state;
  // Only the first component id enters the key, so alerts that differ just in later ids share one
  // cooldown.
  if (!alert.component_ids.empty()) key += "_" + alert.component_ids.front();
  // Timed on the steady clock, so a clock set back does not hold alerts
  // back for the size of the jump.
  const auto now = runtime_->SteadyNow();
  std::lock_guard lock(alerts_mutex_);
  auto found = alert_cooldowns_.find(key);
  if (found != alert_cooldowns_.end()) {
    const bool thermal =
        alert.title.find("Temperature") != std::string::npos || alert.title.find("Thermal") != std::string::npos;
    // Thermal titles wait 30 minutes, others 5. A suppressed alert does not renew the time: after
    // one at 0 seconds, a repeat at 200 is held back and one at 300 passes.
    const std::chrono::seconds cooldown(thermal ? 1800 : 300);
    if (now - found->second < cooldown) return true;
  }
  alert_cooldowns_[key] = now;
  return false;
}

bool CHEEngine::IsSustainedAnomaly(const std::string& key, double value) {
  const auto now = runtime_->SteadyNow();
  std::lock_guard lock(sustained_mutex_);
  auto& history = sustained_history_[key];
  history.emplace_back(value, now);
  // The difference is in nanoseconds, so entries leave the window once they are 11 seconds old.
  history.erase(std::remove_if(history.begin(), history.end(),
                               [now](const auto& entry) { return SecondsOf(now, entry.second) >= 11'000'000'000; }),
                history.end());
  // A single reading must stand out on its own and exceed 5. From two readings on, a mean above
  // 2.5 is enough: 4 alone is not sustained, but 4 followed by 2 averages 3 and is.
  if (history.size() <= 1) return value > 5;
  double sum = 0.0;
  for (const auto& entry : history) sum += entry.first;
  return sum / static_cast<double>(history.size()) > 2.5;
}

bool CHEEngine::IsSignificantDeviation(const TelemetryData& sample, const ComponentBaseline& baseline, double z,
                                       int state) const {
  // Below 100 samples the baseline is too young to judge by.
  if (baseline.count < 100) return false;
  static constexpr double kThresholds[] = {5.0, 5.0, 4.0, 3.0, 2.5};
  const int phase = std::clamp(learning_phase_.load(), 0, 4);
  // Later learning phases have lower limits, and the system state scales them: gaming in phase 2
  // needs 4.0 * 1.5 = 6.0, idle in phase 4 needs 2.5 * 0.8 = 2.0.
  double threshold = kThresholds[phase];
  const bool busy = state == static_cast<int>(SystemState::GAMING) || state == static_cast<int>(SystemState::COMPILING);
  const bool idle = state == static_cast<int>(SystemState::IDLE);
  if (busy) threshold *= 1.5;
  if (idle) threshold *= 0.8;
  if (sample.metric_name == "temperature") {
    // Heat is expected under load: with a known maximum of 80, a value below 88 does not count.
    // When idle, the bar is mean plus one deviation, so 40 and 3 give 43.
    if (busy && sample.value < baseline.max_value * 1.1) return false;
    if (idle && sample.value < baseline.mean + baseline.std_dev) return false;
  }
  if (sample.metric_name == "utilization_percent") {
    const auto& values = baseline.recent_values;
    if (values.size() < 5) return false;
    // Three of the last five readings must be above 80, so a short burst of load is not reported.
    // The size test above keeps the iterator arithmetic within the deque.
    const auto high = std::count_if(values.end() - 5, values.end(), [](double v) { return v > 80; });
    if (high < 3) return false;
  }
  // The sign of z matters here: a value below the mean has a negative z and does not pass.
  return z > threshold;
}

namespace {

template <class Step>
bool IsTrend(const std::deque<double>& values, Step step) {
  const std::size_t n = values.size();
  if (n < 5) return false;
  std::size_t count = 0;
  for (std::size_t i = 1; i < n; ++i) count += step(values[i - 1], values[i]) ? 1 : 0;
  // The count of steps is compared with the number of values, one more than there are steps. Five
  // values need all 4 steps (more than 3.5), ten need 8 of 9. Equal neighbours count for neither
  // direction.
  return static_cast<double>(count) > 0.7 * static_cast<double>(n);
}

}  // namespace

bool CHEEngine::IsRisingTrend(const std::deque<double>& values) {
  return IsTrend(values, [](double a, double b) { return b > a; });
}

bool CHEEngine::IsFallingTrend(const std::deque<double>& values) {
  return IsTrend(values, [](double a, double b) { return b < a; });
}

// Root of the mean squared difference over the length both vectors share: outputs 1, 2 against
// targets 1, 4 give the root of 4 / 2, about 1.41. The mean divides by that length, so both
// vectors must hold values.
double CHEEngine::ComputeReconstructionError(const std::vector<double>& output, const std::vector<double>& target) {
  const std::size_t m = std::min(output.size(), target.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum += (target[i] - output[i]) * (target[i] - output[i]);
  return std::sqrt(sum / static_cast<double>(m));
}

std::string CHEEngine::NormalizeProcessName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() >= 5 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

std::string CHEEngine::EscapeJsonString(const std::string& text) {
  // Every control byte escaped, not only tab, line feed and return: a bell
  // or an escape byte copied as it is would make the whole document invalid.
  return brenmoor::text::EscapeJson(text);
}

// Updates mean and spread in one pass without keeping all values (Welford's method). From zero,
// the values 2 and 4 give a mean of 3, m2 of 2 and a variance of 2.
void CHEEngine::UpdateBaseline(ComponentBaseline& baseline, double value, std::size_t keep_recent) {
  const double delta = value - baseline.mean;
  baseline.count += 1;
  baseline.mean += delta / baseline.count;
  // Needs the old difference and the new mean together, so it must stay after the mean is updated.
  baseline.m2 += delta * (value - baseline.mean);
  // The sample variance divides by count minus one, so a single value leaves the spread as it was.
  if (baseline.count > 1) {
    baseline.variance = baseline.m2 / (baseline.count - 1);
    baseline.std_dev = std::sqrt(baseline.variance);
  }
  baseline.min_value = std::min(baseline.min_value, value);
  baseline.max_value = std::max(baseline.max_value, value);
  baseline.recent_values.push_back(value);
  while (baseline.recent_values.size() > keep_recent) baseline.recent_values.pop_front();
}

bool CHEEngine::ValidateTelemetryData(const TelemetryData& sample) {
  const double v = sample.value;
  // Must come first: NaN fails each comparison below, so the range tests would let it through.
  if (!std::isfinite(v)) return false;
  const std::string& metric = sample.metric_name;
  if (metric == "available_bytes" || metric == "used_bytes" || metric == "total_bytes" || metric == "frequency_hz" ||
      metric == "clock_speed") {
    if (std::fabs(v) > 1e15) return false;
  } else if (metric == "utilization_percent" || metric == "load_percent") {
    // This wider band is the final word for load_percent. A utilization_percent of 105 passes here
    // but is refused by the 0 to 100 test at the end.
    if (v < -10 || v > 110) return false;
  } else if (metric == "temperature") {
    if (v < -50 || v > 150) return false;
  } else if (std::fabs(v) > 1e12) {
    return false;
  }
  for (const std::string* text : {&sample.component_type, &sample.component_id, &sample.metric_name}) {
    // The three texts need 1 to 100 bytes each; the loop after it accepts tab, line feed, return
    // and printable ASCII and refuses any other byte.
    if (text->empty() || text->size() > 100) return false;
  }
  for (const std::string* text : {&sample.component_type, &sample.component_id, &sample.metric_name}) {
    for (const char c : *text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == 0x09 || byte == 0x0A || byte == 0x0D || (byte >= 0x20 && byte <= 0x7E)) continue;
      std::cerr << "[CHE] Corrupted string detected in telemetry data" << std::endl;
      return false;
    }
  }
  if (metric == "utilization_percent" && (v < 0 || v > 100)) return false;
  return true;
}

}  // namespace Brenmoor::CHE
