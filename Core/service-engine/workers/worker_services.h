#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/system-monitoring/software_monitor.h"

namespace Brenmoor::Workers {

// What the SOFTWARE_MONITOR thread needs of the software change monitor.
class SoftwareChangeMonitor {
 public:
  virtual ~SoftwareChangeMonitor() = default;
  virtual void Initialize() = 0;
  virtual void StartMonitoring() = 0;
  virtual std::vector<SystemMonitoring::SoftwareChange> CheckForChanges() = 0;
  virtual void StopMonitoring() = 0;
};

// The neighbours the worker threads call. The production wiring goes to the
// SMART collection, the process-wide database facade (fetched anew for every
// call), the health engine and the software change monitor.
struct WorkerServices {
  std::function<std::vector<Database::DiskSmartData>()> collect_smart_data;
  std::function<Database::DbResult(const std::vector<Database::DiskSmartData>&)> store_smart_data;
  // The health engine's SMART analysis: drive, then reallocated sectors,
  // pending sectors, uncorrectable errors, CRC errors, power-on hours, power
  // cycles and temperature.
  std::function<void(const std::string&, int, int, int, int, int, int, int)> process_smart_data;
  std::function<Database::DbResult()> recalculate_baselines;
  std::function<Database::DbResult(int)> clean_old_data;
  std::function<Database::DbResult()> aggregate_minute_data;
  std::function<Database::DbResult()> aggregate_to_daily;
  std::function<std::unique_ptr<SoftwareChangeMonitor>(SystemMonitoring::SystemMonitorThreadSafe*)>
      create_software_monitor;
};

WorkerServices ProductionWorkerServices();

}  // namespace Brenmoor::Workers
