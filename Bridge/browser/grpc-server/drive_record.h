#pragma once

#include "Core/hardware-monitoring/records/disk_info.h"

// One drive as the telemetry service reads it: the disk inventory's record,
// turned into a storage entry, the storage summary, the inventory and the
// hardware fingerprint.

namespace brenmoor::service {

using DriveRecord = hardware::DiskInfo;
using DriveSmartAttribute = hardware::SmartAttributeInfo;
using DriveTemperatureHistoryEntry = hardware::DiskTemperatureHistoryEntry;

}  // namespace brenmoor::service
