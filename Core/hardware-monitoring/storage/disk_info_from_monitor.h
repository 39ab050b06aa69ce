#pragma once

#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/records/disk_info.h"

namespace brenmoor::hardware {

class DiskInventory;

// The drive list of `inventory` with the sensor service's storage readings
// of `monitor` applied; empty for a null monitor.
std::vector<DiskInfo> GetDiskInfoFromMonitor(HardwareMonitor::Impl* monitor, DiskInventory& inventory);

}  // namespace brenmoor::hardware
