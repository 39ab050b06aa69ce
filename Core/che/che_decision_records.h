#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// Time points of the decision records: 100-ns units since 1970-01-01 UTC,
// from the system clock. Divide by 10,000 for Unix milliseconds and by
// 10,000,000 for Unix seconds.
std::int64_t ToDecisionTicks(brenmoor::platform::SystemTime time);
std::int64_t DecisionTicksNow(const brenmoor::platform::Runtime& runtime);

// Something that may become an early warning or an alarm. Severity: 0 info,
// 1 warning, 2 critical, 3 emergency; above 3 counts as emergency.
struct ProposedEvent {
  // Made now by the system clock.
  ProposedEvent();
  // Made now by the clock of `runtime`.
  explicit ProposedEvent(const brenmoor::platform::Runtime& runtime);

  // componentType ":" componentId ":" metricName, byte for byte.
  std::string GetKey() const;

  std::string kind;  // "bottleneck" gets a persistence test of its own
  std::string componentType;
  std::string componentId;
  std::string metricName;
  std::string metricUnits;
  double value = 0.0;
  double reference = 0.0;  // 0 or less: none
  double confidence = 0.0;  // 0..1
  std::int32_t severity = 0;
  std::string summary;
  std::string evidence;
  std::vector<std::string> reasons;
  std::string source;
  std::int64_t createdAt = 0;    // ticks
  std::int64_t ttlSeconds = 600;  // 0 or less: no limit of its own
};

// One of the engine's readings of the machine, taken at every batch it
// processes: which bottleneck, if any, was then at its limit with no state
// of the machine to explain it.
struct BottleneckReading {
  brenmoor::platform::SteadyTime at{};  // the runtime's steady clock
  std::string key;                      // that bottleneck's proposal key; empty: none
  // How far back from `at` its figures reach: the collector's figures are
  // averages over the interval since its previous cycle, so a reading at the
  // limit is evidence of load across that interval, not only at `at`. Zero:
  // a reading of its moment.
  std::chrono::nanoseconds covers{0};
};

// The decision manager's answer to one proposal.
struct Decision {
  bool emitted = false;
  std::int32_t state = 0;  // 0 none, 1 early warning, 2 alarm
  double confidence = 0.0;
  std::vector<std::string> reasons;
  std::int64_t holdUntil = 0;  // ticks
  bool firstEmission = false;
  std::string alertId;
};

// One tier change of a decision track: an early warning or alarm raised, an
// early warning escalated to an alarm, or either resolved.
struct DecisionChange {
  std::string change;  // "raised", "escalated", "resolved"
  std::int32_t tier = 0;  // 1 early warning, 2 alarm; for "resolved", the tier left
  std::string alertId;
  std::string proposalKey;
  std::string reason;  // for "resolved": "confidence_dropped", "alarm_resolved", "expired"
  ProposedEvent event;  // the track's latest proposal
};

// One active alarm in a snapshot.
struct AlarmRecord {
  std::string id;
  std::string proposalKey;
  ProposedEvent event;
  double confidence = 0.0;
  std::int64_t firstSeenAt = 0;  // ticks
  std::vector<std::string> reasons;
};

// One early warning in a snapshot.
struct EarlyWarningRecord {
  std::string id;
  std::string proposalKey;
  ProposedEvent event;
  double confidence = 0.0;
  std::int64_t firstSeenAt = 0;    // ticks
  std::int64_t lastUpdatedAt = 0;  // ticks
  std::vector<std::string> reasons;
};

// A new alert id: 32 lowercase hex digits grouped 8-4-4-4-12, from one
// process-wide generator seeded once from the operating system. Not a
// standards-conforming UUID.
std::string GenerateRandomId();

}  // namespace Brenmoor::CHE
