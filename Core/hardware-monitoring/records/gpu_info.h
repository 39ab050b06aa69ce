#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/data_source.h"

namespace brenmoor::hardware {

// One fan of the graphics adapter; zeros when there is no reading.
struct GpuFanInfo {
  std::int32_t rpm = 0;
  double control_percent = 0.0;
};

// What the monitor knows about the graphics adapter. Every text starts
// empty. The builder writes -1 into some numbers to mark a value that the
// adapter cannot have (an integrated adapter has no own video memory).
struct GpuInfo {
  std::string name;  // adapter name, or "GPU Not Detected"
  double utilization_percent = 0.0;
  double temperature_celsius = 0.0;
  double core_clock_mhz = 0.0;
  double memory_clock_mhz = 0.0;
  double memory_load_percent = 0.0;
  std::int32_t vram_total_mb = 0;
  std::int32_t vram_usage_mb = 0;
  std::int32_t vram_free_mb = 0;
  double power_watts = 0.0;
  double voltage_volts = 0.0;
  std::int32_t fan_rpm = 0;  // first entry of `fans`
  double hot_spot_temperature_celsius = 0.0;
  double shader_clock_mhz = 0.0;
  double memory_controller_load_percent = 0.0;  // no source; 0 (-1 on integrated adapters)
  double bus_interface_load_percent = 0.0;
  double video_engine_load_percent = 0.0;
  double bus_interface_load_max_percent = 0.0;  // highest since the monitor started
  double video_engine_load_max_percent = 0.0;   // highest since the monitor started
  double fan_control_percent = 0.0;             // first entry of `fans`
  std::vector<GpuFanInfo> fans;
  std::string driver_version;
  std::string windows_driver_version;  // no source; stays empty
  std::string vendor_driver_version;   // no source; stays empty
  std::string vendor_name;             // "NVIDIA", "AMD", "Intel" or "Other GPU"
  std::string vram_type;
  std::int32_t bus_width = 0;  // bits
  std::int32_t pcie_generation = 0;
  std::int32_t pcie_lanes = 0;
  bool driver_installed = false;       // true whenever an adapter was found
  std::string driver_status_message;   // set only when no adapter was found
  DataSource data_source = DataSource::Unknown;
};

}  // namespace brenmoor::hardware
