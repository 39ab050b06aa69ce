#include "Core/system-monitoring/software_monitor.h"

#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::SystemMonitoring {

SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper) : db_wrapper_(db_wrapper) {
  BRENMOOR_LOG(Sensors, Info,
               std::string("[SOFTWARE_MONITOR] Constructor called, db_wrapper=") + (db_wrapper_ ? "valid" : "NULL"));
}

SoftwareMonitor::~SoftwareMonitor() { enabled_ = false; }

void SoftwareMonitor::Initialize() {
  // No program scan exists yet: nothing to take as the first picture.
  initialized_ = true;
  BRENMOOR_LOG(Sensors, Info, "[SOFTWARE_MONITOR] Program scan not available in this build; monitoring stays disabled");
}

void SoftwareMonitor::StartMonitoring() {
  if (!initialized_) Initialize();
}

std::vector<SoftwareChange> SoftwareMonitor::CheckForChanges() {
  if (!enabled_) {
    BRENMOOR_LOG(Sensors, Info, "[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled");
  }
  return {};
}

void SoftwareMonitor::StopMonitoring() { enabled_ = false; }

}  // namespace Brenmoor::SystemMonitoring
