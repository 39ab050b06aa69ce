#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace Brenmoor::CHE {

// Upper-case name of a system state number: IDLE .. MAINTENANCE for 0..5,
// "UNKNOWN" for everything else.
std::string StateNameOf(int state);

// Alert level of a confidence: 4 above 0.95, 3 above 0.8, 2 above 0.6, else 1.
int AlertLevelForConfidence(double confidence);

// Whether more than 70 % of the steps between consecutive values rise
// (fall), counted against the number of values.
bool ValuesRise(const std::deque<double>& values);
bool ValuesFall(const std::deque<double>& values);

// "<type> <metric> anomaly: <value><unit> (normal: <mean> ??<sd>) during
// <state>", with a trend tag when more than 10 recent values show one.
std::string AnomalyDescription(const std::string& componentType, const std::string& metricName, double value,
                               double mean, double stdDev, const std::deque<double>& recentValues,
                               const std::string& stateName);

// Lower case, and a trailing ".exe" dropped from names of five or more
// characters.
std::string NormalizedProcessName(const std::string& name);

// One process sample as the cause search reads it.
struct CauseSample {
  std::string name;
  double cpuPercent = 0.0;
  double memoryGb = 0.0;
  double diskMbps = 0.0;
  double networkMbps = 0.0;
  double gpuPercent = 0.0;
  std::int64_t time = 0;  // any clock, in the unit of the window below
};

// The process with the highest average load among the samples taken after
// `windowStart`, names usual in the current state counting 30 % less; empty
// when no process carried any load. Equal averages go to the name first in
// key order. Every sample counts by its name: the idle and interrupt entries
// of the process list never reach the samples (the feed leaves them out by
// their process ids), so a name such as "idle" is a program's.
std::string PickCauseProcess(const std::vector<CauseSample>& samples, std::int64_t windowStart,
                             const std::set<std::string>& usualNames);

}  // namespace Brenmoor::CHE
