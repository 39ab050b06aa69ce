#include "Core/hardware-monitoring/storage/disk_info_from_monitor.h"

#include <optional>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage/disk_inventory.h"

namespace brenmoor::hardware {

std::vector<DiskInfo> GetDiskInfoFromMonitor(HardwareMonitor::Impl* monitor, DiskInventory& inventory) {
  if (monitor == nullptr) return {};
  // A copy taken under the sensor cache's shared lock, so the sensor cycle
  // that replaces the cache never overlaps with the drive list reading it.
  std::optional<AllSensorData> sensors;
  if (monitor->HasSensorClient()) sensors = monitor->GetSensorDataCopy();
  return inventory.ListDrives(sensors ? &*sensors : nullptr);
}

}  // namespace brenmoor::hardware
