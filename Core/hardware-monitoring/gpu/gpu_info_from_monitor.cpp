/*
 * Builds one graphics record from a copy of the cached sensor readings, then adds the driver text
 * and the peak loads, which the monitor keeps from one call to the next.
 */
#include "Core/hardware-monitoring/gpu/gpu_info_from_monitor.h"

#include <mutex>

#include "Core/hardware-monitoring/gpu/gpu_info_builder.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"

namespace brenmoor::hardware {

GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (impl == nullptr) return GpuInfo{};
  if (!impl->HasSensorClient()) return NotDetectedGpuInfo();
  const AllSensorData sensors = impl->GetSensorDataCopy();
  if (sensors.gpu_sensors.empty()) return NotDetectedGpuInfo();

  GpuInfo info = BuildGpuInfoFromSensors(sensors.gpu_sensors);
  std::vector<platform::DisplayDriverEntry> drivers;
  // Without machine facts the list stays empty, and the driver text becomes the fallback that
  // names no version.
  if (impl->machine_facts) drivers = impl->machine_facts->DisplayAdapterDrivers();
  info.driver_version = GetVendorDriverVersion(DriverVendorFor(info.vendor_name), drivers);

  // Concurrent builds must not lose a raise of the peaks.
  std::lock_guard lock(impl->sample_mutex);
  ApplyGpuLoadPeaks(info, impl->gpu_bus_load_max, impl->gpu_video_load_max);
  return info;
}

}  // namespace brenmoor::hardware
