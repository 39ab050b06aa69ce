#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/state_metrics.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// What the machine is doing. UNKNOWN only until the first detection.
enum class SystemState : std::int32_t {
  IDLE = 0,
  WORKING = 1,
  GAMING = 2,
  STREAMING = 3,
  COMPILING = 4,
  MAINTENANCE = 5,
  CRYPTO_MINING = 6,
  INFECTED = 7,
  UNKNOWN = 8,
};

struct StateProfile {
  SystemState state = SystemState::UNKNOWN;
  std::string name;
  double cpu_min = 0.0;
  double cpu_max = 0.0;
  double cpu_variance_limit = 0.0;
  double gpu_min = 0.0;
  double gpu_max = 0.0;
  double memory_change_limit = 0.0;
  double disk_min = 0.0;
  double disk_max = 0.0;
  std::vector<std::string> process_patterns;
  std::int32_t priority = 0;
};

// What one detection saw and decided, for a trace of the detector (the
// replay tool prints it); filled only when a caller asks for it.
struct StateDetectionTrace {
  std::vector<std::string> names;  // the program names matched, as fed
  double cpu_usage = 0.0;
  double gpu_usage = 0.0;
  double disk_io = 0.0;
  std::size_t history = 0;         // CPU history length after this sample
  double cpu_variance = 0.0;
  double memory_change = 0.0;
  std::vector<std::pair<SystemState, double>> candidates;  // (state, score)
  SystemState winner = SystemState::UNKNOWN;
  double confidence = 0.0;         // the winner's
  std::int64_t seconds_since_change = 0;
  SystemState before = SystemState::UNKNOWN;
  SystemState after = SystemState::UNKNOWN;
};

// Scores each sample against a fixed table of state profiles and holds the
// current state. A state changes at most once every 3 s, so a noisy
// sequence of samples cannot make it flap.
class SystemStateDetector {
 public:
  explicit SystemStateDetector(std::shared_ptr<brenmoor::platform::Runtime> runtime =
                                   brenmoor::platform::SystemRuntime());

  // Records the sample, scores the profiles, may change the state. Writes
  // the winner's confidence to `confidence` (when given) and returns the
  // current state after any change.
  // `trace`, when given, receives what the call saw and decided.
  SystemState DetectState(const StateMetrics& metrics, double* confidence, StateDetectionTrace* trace = nullptr);
  SystemState GetCurrentState() const;
  double GetConfidence() const;

  // Whether `program` is one of the programs of `state`'s profile (a
  // build's compilers, a game's launchers); a state without programs has
  // none. The profiles never change, so no lock is needed.
  bool IsProgramOf(SystemState state, const std::string& program) const;

  // The profile names ("IDLE" .. "INFECTED"); "UNKNOWN" for anything else.
  static const char* ProfileName(SystemState state);

 private:
  void InitializeProfiles();
  const StateProfile* FindProfile(SystemState state) const;
  static double ComputeVariance(const std::deque<double>& history);
  static int CountMatchingProcesses(const std::vector<std::string>& names,
                                    const std::vector<std::string>& patterns);

  // The shared tests of one detection, worked out once per call.
  struct Observation {
    const StateMetrics* metrics = nullptr;
    double cpu_variance = 0.0;
    double memory_change = 0.0;
    std::vector<std::string> names;
  };
  bool IsWorking(const Observation& seen, double* score) const;
  bool IsCompiling(const Observation& seen, double* score) const;
  bool IsCryptoMining(const Observation& seen, double* score) const;
  double ComputeStateConfidence(SystemState state, const Observation& seen) const;

  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  std::map<SystemState, StateProfile> profiles_;
  mutable std::mutex mutex_;
  std::deque<double> cpu_history_;     // under mutex_
  std::deque<double> memory_history_;  // under mutex_
  SystemState current_state_ = SystemState::UNKNOWN;  // under mutex_
  double confidence_ = 0.0;                           // under mutex_
  // When the state last changed, on the steady clock: a wall clock set back
  // an hour must not hold the state for an hour.
  brenmoor::platform::SteadyTime last_change_;        // under mutex_
};

}  // namespace Brenmoor::CHE
