#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/data_source.h"

namespace brenmoor::hardware {

// What the monitor knows about the processor: inventory texts next to live
// readings. Percentages 0..100, clocks MHz, temperatures °C, volts, watts.
// A default that survives a build means no source had the value.
struct CpuInfo {
  std::string name;  // brand text, trimmed of spaces and tabs
  std::int32_t cores = 0;
  std::uint32_t threads = 0;
  double utilization_percent = 0.0;
  double temperature_celsius = 0.0;  // package temperature
  double frequency_mhz = 0.0;        // highest per-core clock
  double voltage_volts = 0.0;
  double power_watts = 0.0;
  std::int32_t fan_rpm = 0;
  std::vector<double> core_usages;
  std::vector<double> core_temperatures;
  std::vector<double> core_frequencies;
  std::string l1_cache = "N/A";
  std::string l2_cache = "N/A";
  std::string l3_cache = "N/A";
  std::string socket_designation = "Unknown";
  std::string manufacturing_process = "Unknown";
  std::string stepping = "Unknown";  // "Family F Model M Stepping S"
  std::string die_size;              // empty: the model is not in the die-size table
  std::string c_states = "Unknown";
  std::string p_states = "Unknown";
  bool turbo_boost_enabled = false;
  std::string turbo_boost_status = "Unknown";
  DataSource data_source = DataSource::Unknown;
};

}  // namespace brenmoor::hardware
