/*
 * Turns the figures of an anomaly into the words and level an alert shows, and names the process
 * most likely behind it. The functions share no state and depend only on their arguments. The
 * description uses the trend checks for its tag, and the cause search groups samples by normalized
 * process name before comparing average loads.
 */
#include "Core/che/che_alert_texts.h"

#include <cstdio>
#include <map>
#include <utility>

namespace Brenmoor::CHE {
namespace {

std::string Fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// Changes ASCII letters only, whatever the locale; bytes of other characters stay as they are.
std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Dividing by the number of values, not steps, means even a perfect trend needs four values: 2 / 3
// fails, 3 / 4 passes.
template <class Step>
bool MostStepsDo(const std::deque<double>& values, Step step) {
  if (values.size() < 2) return false;
  std::size_t matching = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (step(values[i - 1], values[i])) ++matching;
  }
  return static_cast<double>(matching) / static_cast<double>(values.size()) > 0.7;
}

}  // namespace

std::string StateNameOf(int state) {
  static const char* const kNames[] = {"IDLE", "WORKING", "GAMING", "STREAMING", "COMPILING", "MAINTENANCE"};
  if (state < 0 || state > 5) return "UNKNOWN";
  return kNames[state];
}

// The limits are exclusive, so exactly 0.95 gives 3.
int AlertLevelForConfidence(double confidence) {
  if (confidence > 0.95) return 4;
  if (confidence > 0.8) return 3;
  if (confidence > 0.6) return 2;
  return 1;
}

bool ValuesRise(const std::deque<double>& values) {
  return MostStepsDo(values, [](double before, double after) { return after > before; });
}

bool ValuesFall(const std::deque<double>& values) {
  return MostStepsDo(values, [](double before, double after) { return after < before; });
}

std::string AnomalyDescription(const std::string& type, const std::string& metric, double value, double mean,
                               double stdDev, const std::deque<double>& recent, const std::string& stateName) {
  std::string unit;
  if (metric.find("temperature") != std::string::npos) {
    unit = "C";
  } else if (metric.find("percent") != std::string::npos) {
    unit = "%";
  }
  std::string text = type + " " + metric + " anomaly: " + Fixed1(value) + unit + " (normal: " + Fixed1(mean) +
                     " ??" + Fixed1(stdDev) + ")" + " during " + stateName;
  // With 11 values, at least 8 of the 10 steps must agree, since 7 / 11 is below 0.7.
  if (recent.size() > 10) {
    if (ValuesRise(recent)) {
      text += " [RISING TREND]";
    } else if (ValuesFall(recent)) {
      text += " [FALLING TREND]";
    }
  }
  return text;
}

std::string NormalizedProcessName(const std::string& name) {
  std::string normalized = Lower(name);
  // The size check keeps a bare ".exe" from becoming an empty name.
  if (normalized.size() >= 5 && normalized.compare(normalized.size() - 4, 4, ".exe") == 0) {
    normalized.resize(normalized.size() - 4);
  }
  return normalized;
}

std::string PickCauseProcess(const std::vector<CauseSample>& samples, std::int64_t windowStart,
                             const std::set<std::string>& usualNames) {
  struct Candidate {
    double score = 0.0;
    int samples = 0;
    std::string displayName;
  };
  // Ordered by key, so equal averages always resolve the same way.
  std::map<std::string, Candidate> candidates;
  for (const CauseSample& sample : samples) {
    if (sample.time <= windowStart) continue;
    // "Chrome.exe" and "chrome" share one candidate, shown under the spelling of its last counted
    // sample.
    Candidate& candidate = candidates[NormalizedProcessName(sample.name)];
    // CPU 20, 4 GB, disk 5, network 1 and GPU 30 score 20 + 0.04 + 5 + 1 + 15 = 41.04.
    candidate.score += sample.cpuPercent + sample.memoryGb / 100 + sample.diskMbps + sample.networkMbps +
                       0.5 * sample.gpuPercent;
    candidate.samples += 1;
    candidate.displayName = sample.name;
  }

  double best = 0.0;
  const Candidate* answer = nullptr;
  for (const auto& [key, candidate] : candidates) {
    double average = candidate.score / candidate.samples;
    // The set must hold normalized names to match. A usual process averaging 50 counts as 35 and
    // loses to another at 40.
    if (!usualNames.empty() && usualNames.count(key) != 0) average *= 0.7;
    if (average > best) {
      best = average;
      answer = &candidate;
    }
  }
  return answer ? answer->displayName : std::string();
}

}  // namespace Brenmoor::CHE
