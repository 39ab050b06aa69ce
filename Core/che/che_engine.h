#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

struct CHEEngineOptions {
  // The engine's worker thread, waits and clocks.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Where the engine keeps its models; empty: the data folder's.
  std::string modelFolder;
};

// The on-device health engine. Until the engine is built it does not start:
// Initialize and Start answer false, and it analyses nothing.
class CHEEngine {
 public:
  struct LearningStatus {
    std::string phase;
    int totalAnomaliesDetected = 0;
    double confidenceScore = 0.0;
  };

  // One named metric value of a telemetry sample.
  struct TelemetryItem {
    std::string componentType;  // "CPU", "GPU", "Memory", "Disk", "Network", "Process"
    std::string componentId;
    std::string metricName;
    double value = 0.0;
  };

  // The metrics of one telemetry snapshot, sharing one time stamp
  // (nanoseconds of the steady clock).
  struct TelemetryBatch {
    std::vector<TelemetryItem> items;
    std::int64_t timestamp = 0;
  };

  using Options = CHEEngineOptions;

  explicit CHEEngine(Options options = {});

  // The process-wide engine: the one SetInstance gave, else one with the
  // default options, created on first use.
  static CHEEngine& GetInstance();
  // Makes `engine` the process-wide one; false (and nothing changes) once
  // GetInstance has handed one out or another was set.
  static bool SetInstance(std::shared_ptr<CHEEngine> engine);

  bool Initialize(std::shared_ptr<void> context, Database::DbOperationsHandler* db);
  bool Start();
  void Stop();

  LearningStatus GetLearningStatus() const;

  // Queues a telemetry batch for the engine's worker; ignored while the
  // engine does not run.
  void ProcessTelemetryBatch(const TelemetryBatch& batch);
  // Analyses one process on the caller's thread; ignored while the engine
  // does not run.
  void ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent, double memory,
                          double disk_io, double network_io, double gpu_percent);

  // Disk-failure analysis of one drive's SMART counters, on the caller's thread.
  void ProcessSMARTData(const std::string& drive, int reallocated_sectors, int pending_sectors,
                        int uncorrectable_errors, int crc_errors, int power_on_hours, int power_cycles,
                        int temperature);

  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

 private:
  Options options_;
};

}  // namespace Brenmoor::CHE
