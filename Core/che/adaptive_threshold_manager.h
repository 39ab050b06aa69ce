#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Core/che/che_state_detector.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

struct ThresholdKey {
  std::string component_type;
  std::string metric_name;
  SystemState system_state = SystemState::IDLE;

  bool operator==(const ThresholdKey& other) const = default;
};

// Three FNV-1a values folded together: the same hash the stored tables were
// built with, so the entry order of a report does not change between builds.
struct ThresholdKeyHash {
  std::size_t operator()(const ThresholdKey& key) const;
};

struct ThresholdSet {
  double warning_threshold = 0.0;
  double critical_threshold = 0.0;
  double mean_value = 0.0;
  double std_deviation = 0.0;
  double percentile_95 = 0.0;
  double percentile_99 = 0.0;
  std::int32_t samples_collected = 0;
  std::int32_t false_positive_count = 0;
  std::int32_t true_positive_count = 0;
  std::int32_t adjustment_count = 0;
  // Built from the defaults: when; loaded: the clock's epoch. Never stored.
  brenmoor::platform::SteadyTime last_updated{};
  double warning_multiplier = 1.0;
  bool is_learning = true;

  double GetAdjustedWarning() const { return warning_threshold * warning_multiplier; }
};

struct ThresholdStatistics {
  std::int32_t total_thresholds = 0;
  std::int32_t learning_thresholds = 0;
  std::int32_t stable_thresholds = 0;
  std::int32_t total_adjustments = 0;
  std::int32_t total_false_positives = 0;
  std::int32_t total_true_positives = 0;
  std::unordered_map<std::string, std::int32_t> adjustments_by_component;
};

// Warning and critical levels per component type, metric and system state.
// Entries come from a built-in table on a miss, from the database, or from
// cloud priors; samples never move them. Every operation may be called from
// any thread; saves only queue jobs for the database writer.
class AdaptiveThresholdManager {
 public:
  explicit AdaptiveThresholdManager(
      std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime());
  ~AdaptiveThresholdManager();

  AdaptiveThresholdManager(const AdaptiveThresholdManager&) = delete;
  AdaptiveThresholdManager& operator=(const AdaptiveThresholdManager&) = delete;

  // Stores the facade (not owned; it must outlive this manager) and loads.
  void SetDatabase(Database::DbOperationsHandler* database);
  void LoadThresholdsFromDatabase();

  ThresholdSet GetThreshold(const std::string& component_type, const std::string& metric_name, SystemState state);
  ThresholdSet GetDefaultThresholds(const std::string& component_type, const std::string& metric_name,
                                    SystemState state) const;
  ThresholdStatistics GetStatistics() const;
  // A value that is not a positive finite number leaves its field alone.
  void ApplyCloudPrior(const std::string& component_type, const std::string& metric_name, SystemState state,
                       double warning, double critical, std::int32_t samples);
  void SaveAllThresholds();

  static SystemState ParseSystemState(const std::string& name);
  // The stored name of a state; "UNKNOWN" for anything outside IDLE..INFECTED.
  static const char* StateName(SystemState state);

 private:
  void SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& entry);

  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  Database::DbOperationsHandler* database_ = nullptr;
  std::unordered_map<ThresholdKey, ThresholdSet, ThresholdKeyHash> thresholds_;
  const std::int32_t min_samples_ = 100;
  mutable std::mutex mutex_;
};

std::unique_ptr<AdaptiveThresholdManager> CreateAdaptiveThresholdManager(
    std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime());

}  // namespace Brenmoor::CHE
