#include "Core/che/adaptive_threshold_manager.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t Fnv1a(const unsigned char* bytes, std::size_t size) {
  std::uint64_t hash = kFnvOffset;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

constexpr const char* kStateNames[] = {"IDLE",      "WORKING",     "GAMING",        "STREAMING",
                                       "COMPILING", "MAINTENANCE", "CRYPTO_MINING", "INFECTED"};

constexpr const char* kSelectThresholds =
    "SELECT component_type, metric_name, system_state, warning_threshold, critical_threshold, "
    "samples_collected, mean_value, std_deviation, percentile_95, percentile_99, false_positive_count, "
    "true_positive_count, adjustment_count FROM che_adaptive_thresholds";

constexpr const char* kSaveThreshold =
    "INSERT OR REPLACE INTO che_adaptive_thresholds (component_type, metric_name, system_state, "
    "warning_threshold, critical_threshold, samples_collected, mean_value, std_deviation, percentile_95, "
    "percentile_99, last_adjusted, adjustment_count, false_positive_count, true_positive_count) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

bool PositiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

std::size_t ThresholdKeyHash::operator()(const ThresholdKey& key) const {
  const std::uint64_t h1 =
      Fnv1a(reinterpret_cast<const unsigned char*>(key.component_type.data()), key.component_type.size());
  const std::uint64_t h2 =
      Fnv1a(reinterpret_cast<const unsigned char*>(key.metric_name.data()), key.metric_name.size());
  const auto state = static_cast<std::uint32_t>(key.system_state);
  const unsigned char state_bytes[4] = {static_cast<unsigned char>(state & 0xff),
                                        static_cast<unsigned char>((state >> 8) & 0xff),
                                        static_cast<unsigned char>((state >> 16) & 0xff),
                                        static_cast<unsigned char>((state >> 24) & 0xff)};
  const std::uint64_t h3 = Fnv1a(state_bytes, sizeof(state_bytes));
  return static_cast<std::size_t>(h1 ^ ((h2 ^ (h3 << 1)) << 1));
}

AdaptiveThresholdManager::AdaptiveThresholdManager(std::shared_ptr<brenmoor::platform::Runtime> runtime)
    : runtime_(runtime ? std::move(runtime) : brenmoor::platform::SystemRuntime()) {}

AdaptiveThresholdManager::~AdaptiveThresholdManager() {
  try {
    SaveAllThresholds();
  } catch (...) {
    // A save that cannot be queued while the engine goes away is lost; the
    // next start rebuilds the entries from the defaults and the database.
  }
}

std::unique_ptr<AdaptiveThresholdManager> CreateAdaptiveThresholdManager(
    std::shared_ptr<brenmoor::platform::Runtime> runtime) {
  return std::make_unique<AdaptiveThresholdManager>(std::move(runtime));
}

void AdaptiveThresholdManager::SetDatabase(Database::DbOperationsHandler* database) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    database_ = database;
  }
  LoadThresholdsFromDatabase();
}

const char* AdaptiveThresholdManager::StateName(SystemState state) {
  const auto value = static_cast<std::int32_t>(state);
  return value >= 0 && value < 8 ? kStateNames[value] : "UNKNOWN";
}

SystemState AdaptiveThresholdManager::ParseSystemState(const std::string& name) {
  for (std::int32_t i = 0; i < 8; ++i) {
    if (name == kStateNames[i]) return static_cast<SystemState>(i);
  }
  return SystemState::IDLE;
}

ThresholdSet AdaptiveThresholdManager::GetDefaultThresholds(const std::string& component_type,
                                                            const std::string& metric_name,
                                                            SystemState state) const {
  ThresholdSet entry;
  entry.last_updated = runtime_->SteadyNow();
  const bool heavy = state == SystemState::GAMING || state == SystemState::COMPILING;
  auto set = [&entry](double warning, double critical) {
    entry.warning_threshold = warning;
    entry.critical_threshold = critical;
  };
  if (component_type == "CPU") {
    if (metric_name == "temperature") {
      state == SystemState::IDLE ? set(65, 75) : heavy ? set(85, 95) : set(75, 85);
    } else if (metric_name == "utilization") {
      state == SystemState::IDLE ? set(30, 50) : heavy ? set(90, 100) : set(70, 90);
    }
  } else if (component_type == "GPU") {
    if (metric_name == "temperature") {
      state == SystemState::IDLE ? set(60, 70) : state == SystemState::GAMING ? set(85, 95) : set(75, 85);
    }
  } else if (component_type == "Memory") {
    if (metric_name == "usage_percent") set(80, 95);
  } else {
    set(75, 90);
  }
  return entry;
}

ThresholdSet AdaptiveThresholdManager::GetThreshold(const std::string& component_type,
                                                    const std::string& metric_name, SystemState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  ThresholdKey key{component_type, metric_name, state};
  auto found = thresholds_.find(key);
  if (found == thresholds_.end()) {
    found = thresholds_.emplace(std::move(key), GetDefaultThresholds(component_type, metric_name, state)).first;
  }
  return found->second;
}

void AdaptiveThresholdManager::ApplyCloudPrior(const std::string& component_type, const std::string& metric_name,
                                               SystemState state, double warning, double critical,
                                               std::int32_t samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  ThresholdKey key{component_type, metric_name, state};
  auto found = thresholds_.find(key);
  if (found == thresholds_.end()) {
    found = thresholds_.emplace(key, GetDefaultThresholds(component_type, metric_name, state)).first;
  }
  ThresholdSet& entry = found->second;
  // An infinite level would never trip an alarm again and would be stored.
  if (PositiveFinite(warning)) entry.warning_threshold = warning;
  if (PositiveFinite(critical)) entry.critical_threshold = critical;
  if (samples > 0) entry.samples_collected = samples;
  entry.is_learning = entry.samples_collected < min_samples_;
  SaveThresholdToDatabase(found->first, entry);
}

ThresholdStatistics AdaptiveThresholdManager::GetStatistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ThresholdStatistics stats;
  stats.total_thresholds = static_cast<std::int32_t>(thresholds_.size());
  for (const auto& [key, entry] : thresholds_) {
    (entry.is_learning ? stats.learning_thresholds : stats.stable_thresholds) += 1;
    stats.total_adjustments += entry.adjustment_count;
    stats.total_false_positives += entry.false_positive_count;
    stats.total_true_positives += entry.true_positive_count;
    stats.adjustments_by_component[key.component_type] += entry.adjustment_count;
  }
  return stats;
}

void AdaptiveThresholdManager::SaveAllThresholds() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (database_ == nullptr) return;
  for (const auto& [key, entry] : thresholds_) SaveThresholdToDatabase(key, entry);
}

void AdaptiveThresholdManager::LoadThresholdsFromDatabase() {
  Database::DbOperationsHandler* database = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    database = database_;
  }
  if (database == nullptr) return;
  auto statement = database->Manager().CreateStatement(kSelectThresholds);
  if (!statement || !statement->IsValid()) return;
  while (statement->Step()) {
    ThresholdKey key{statement->ColumnText(0), statement->ColumnText(1),
                     ParseSystemState(statement->ColumnText(2))};
    ThresholdSet entry;
    entry.warning_threshold = statement->ColumnDouble(3);
    entry.critical_threshold = statement->ColumnDouble(4);
    entry.samples_collected = statement->ColumnInt(5);
    entry.mean_value = statement->ColumnDouble(6);
    entry.std_deviation = statement->ColumnDouble(7);
    entry.percentile_95 = statement->ColumnDouble(8);
    entry.percentile_99 = statement->ColumnDouble(9);
    entry.false_positive_count = statement->ColumnInt(10);
    entry.true_positive_count = statement->ColumnInt(11);
    entry.adjustment_count = statement->ColumnInt(12);
    entry.last_updated = brenmoor::platform::SteadyTime{};
    entry.warning_multiplier = 1.0;
    entry.is_learning = entry.samples_collected < min_samples_;
    // A row holding an infinite level (SQLite keeps infinities, not NaN)
    // would disable its alarm; the built-in levels stay in force for it.
    if (!std::isfinite(entry.warning_threshold) || !std::isfinite(entry.critical_threshold)) continue;
    for (double* stat : {&entry.mean_value, &entry.std_deviation, &entry.percentile_95, &entry.percentile_99}) {
      if (!std::isfinite(*stat)) *stat = 0.0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    thresholds_[std::move(key)] = entry;
  }
}

void AdaptiveThresholdManager::SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& entry) {
  if (database_ == nullptr) return;
  Database::DbOperationsHandler* database = database_;
  auto runtime = runtime_;
  database->QueueWriteOperation(
      [database, runtime, key, entry] {
        auto statement = database->Manager().CreateStatement(kSaveThreshold);
        if (!statement || !statement->IsValid()) return;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(runtime->SystemNow().time_since_epoch()).count();
        statement->BindText(1, key.component_type);
        statement->BindText(2, key.metric_name);
        statement->BindText(3, StateName(key.system_state));
        statement->BindDouble(4, entry.warning_threshold);
        statement->BindDouble(5, entry.critical_threshold);
        statement->BindInt(6, entry.samples_collected);
        statement->BindDouble(7, entry.mean_value);
        statement->BindDouble(8, entry.std_deviation);
        statement->BindDouble(9, entry.percentile_95);
        statement->BindDouble(10, entry.percentile_99);
        statement->BindInt64(11, static_cast<long long>(seconds));
        statement->BindInt(12, entry.adjustment_count);
        statement->BindInt(13, entry.false_positive_count);
        statement->BindInt(14, entry.true_positive_count);
        statement->Execute();
      },
      "CHE:SaveThreshold");
}

}  // namespace Brenmoor::CHE
