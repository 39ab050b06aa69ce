#pragma once

#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/gpu_info.h"
#include "LHMService/integration/sensor_data.h"
#include "Platform/machine_facts/machine_facts.h"

// The graphics record from the sensor service's GPU readings, name tables
// for what the sensors do not say, and the display-driver entries for the
// driver text. GetGpuInfoFromMonitor (gpu_info_from_monitor.h) reads the
// sources and runs these in order.

namespace brenmoor::hardware {

// The record when the sensor service reports no graphics adapter.
GpuInfo NotDetectedGpuInfo();

// Every reading of `gpu_sensors` applied to one record, with fans, the
// integrated or discrete fill-in, the memory load and the vendor. Leaves the
// driver text and the peak loads to the two functions below. An empty list
// gives NotDetectedGpuInfo().
GpuInfo BuildGpuInfoFromSensors(const std::vector<LHMSensorData>& gpu_sensors);

// The vendor text the driver look-up wants for a record's `vendor_name`:
// "NVIDIA", "AMD", "Intel", or empty for any other adapter.
std::string DriverVendorFor(const std::string& vendor_name);

// The driver text: "<provider> <version>" from the first of the first ten
// display-driver entries that has a version (and, for a vendor, a provider
// of that vendor); else "<vendor> Driver (version not detected)", or
// "Unknown Driver" for the empty vendor.
std::string GetVendorDriverVersion(const std::string& vendor,
                                   const std::vector<platform::DisplayDriverEntry>& entries);
// The same from this machine's display drivers.
std::string GetVendorDriverVersion(const std::string& vendor);

// Raises the monitor's peak loads to the record's loads when these are
// higher and copies the peaks into the record. The caller guards the peaks.
void ApplyGpuLoadPeaks(GpuInfo& info, double& bus_load_max, double& video_load_max);

}  // namespace brenmoor::hardware
