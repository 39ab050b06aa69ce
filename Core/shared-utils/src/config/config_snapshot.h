#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Brenmoor {

// The typed configuration: one field per typed key of "brenmoor.conf", each
// at its default unless the file held a value that parsed and was in range.
// A plain value type; readers get their own copy from
// ConfigManager::GetSnapshot.
struct ConfigSnapshot {
  std::int32_t logLevel = 3;  // a Brenmoor::Logging::LogLevel number (Warn)
  bool logToFiles = true;
  bool enableLoggingV2 = true;
  bool devVerboseConsole = false;
  bool devSandbox = false;
  std::uint64_t maxLogSizeBytes = 2ull * 1024 * 1024;
  std::uint64_t maxArchives = 10;
  std::string language = "en";
  std::string dateFormat = "dmy";
  char tempUnit = 'c';
  bool enableAlerts = true;
  bool enableCheDecisionPipeline = true;
  bool enableCheV3Expansion = true;
  bool startWithWindows = true;
  bool showTrayIcon = true;
  bool minimizeToTray = true;
  bool showTooltips = true;
  std::uint32_t hardwarePollMs = 1000;
  std::uint32_t processPollMs = 2000;
  std::int32_t cpuTempThreshold = 80;
  std::int32_t gpuTempThreshold = 85;
  double cheGrowthThreshold = 0.35;
  double chePruneThreshold = 0.01;
  double cheSpecializeThreshold = 0.5;
  std::uint32_t cheGrowthCooldownMs = 5000;
  std::uint32_t cheMinNeuronAgeCycles = 500;
  std::uint32_t cheGrowthWarmupPredictions = 500;
  bool allowAdvancedCheTuning = false;
  // No key sets these three; the self-updater reads the directory and channel.
  std::string updateDirectory = "C:\\Brenmoor_v2\\Update";
  std::int32_t updateValue = 2;
  std::string updateChannel = "stable";
  // Brenmoor::Logging::LogComponent number -> LogLevel number. A component
  // without an entry inherits logLevel.
  std::unordered_map<std::int32_t, std::int32_t> componentLogLevels;
  std::int32_t dbRetainSmartDataDays = 30;
  std::int32_t dbRetainCheMetricsDays = 0;
  std::int32_t dbRetainDegradationDays = 0;
  std::int32_t dbRetainSoftwareChangesDays = 0;
  std::int32_t dbRetainSessionsDays = 0;
  std::int32_t dbRetainChePipelineHours = 2;
  bool enableSmartctl = true;
  bool enableNetworkEtw = false;
  bool opportunisticExportEnable = true;
  std::uint32_t opportunisticExportMinIntervalS = 900;
  std::uint32_t opportunisticExportMaxPerDay = 3;
  std::uint32_t cloudConnectivityCheckIntervalS = 60;
  std::uint32_t cloudConnectivityTimeoutMs = 2000;
  std::int32_t cloudConnectivityFreshMinutes = 5;
  // The cloud backend's base address and the certificates it is checked
  // against (empty: the system's store).
  std::string cloudBackendUrl = "https://cloud.brenmoor.invalid";
  std::string cloudCaFile;

  friend bool operator==(const ConfigSnapshot&, const ConfigSnapshot&) = default;
};

}  // namespace Brenmoor
