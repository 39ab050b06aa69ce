#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/data_source.h"

namespace brenmoor::hardware {

// One installed memory module, field for field as the telemetry schema's
// module message carries it.
struct MemoryModuleInfo {
  std::int32_t module_number = 0;  // 1-based position in the enumeration
  std::string manufacturer = "Unknown";
  std::string part_number = "Unknown";
  std::string memory_type = "Unknown";
  std::string rated_speed = "Unknown";
  std::string configured_speed = "Unknown";
  std::string capacity = "Unknown";  // whole GiB followed by " GB"
  std::string serial_number = "Unknown";
  std::string form_factor = "Unknown";
  std::string bank_label = "Unknown";
  std::string voltage = "Unknown";  // two decimals followed by "V"
  std::uint64_t capacity_bytes = 0;
  std::uint32_t speed_mhz = 0;
  std::uint32_t configured_speed_mhz = 0;
  double voltage_volts = 0.0;
};

// Main memory. Sizes in MB (2^20 bytes).
struct MemoryInfo {
  std::int32_t total_mb = 0;  // installed module total when known, else the system's figure
  std::int32_t used_mb = 0;
  std::int32_t available_mb = 0;
  double utilization_percent = 0.0;
  std::int32_t page_file_total_mb = 0;  // commit limit
  std::int32_t page_file_used_mb = 0;
  std::int32_t page_file_available_mb = 0;
  std::int32_t paged_pool_mb = 0;
  std::int32_t nonpaged_pool_mb = 0;
  std::int32_t committed_mb = 0;
  std::int32_t cached_mb = 0;  // standby plus modified page lists
  std::vector<MemoryModuleInfo> modules;
  std::string memory_type = "Unknown";
  std::string memory_speed = "Unknown";
  std::string memory_manufacturer = "Unknown";
  std::string memory_form_factor = "Unknown";
  std::int32_t module_count = 0;
  std::int32_t bank_count = 0;
  DataSource data_source = DataSource::Unknown;
};

}  // namespace brenmoor::hardware
