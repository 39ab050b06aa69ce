#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One drive as the telemetry service reads it: the figures it turns into a
// storage entry, the storage summary, the inventory and the hardware
// fingerprint. The disk inventory hands out a record per drive letter; the
// machine source copies what that record offers into this one.

namespace brenmoor::service {

struct DriveSmartAttribute {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t current_value = 0;
  std::uint32_t worst_value = 0;
  std::uint32_t threshold = 0;
  std::uint64_t raw_value = 0;
  std::string status;
  std::string description;
};

struct DriveTemperatureHistoryEntry {
  std::uint32_t hours_ago = 0;
  double temperature_celsius = 0.0;
  std::uint32_t minutes_at_temperature = 0;
};

struct DriveRecord {
  std::string drive_name;  // letter and colon, e.g. "C:"
  std::string drive_type;
  double read_speed_mbps = 0.0;
  double write_speed_mbps = 0.0;
  double usage_percent = 0.0;  // used / total * 100
  std::int32_t total_gb = 0;   // whole GB
  std::int32_t used_gb = 0;
  std::int32_t free_gb = 0;
  double temperature_celsius = 0.0;
  std::string smart_status;
  std::string manufacturer;
  std::string model_family;
  std::string model;
  std::string serial_number;
  std::string firmware;
  std::string interface_type;
  std::string interface_speed;
  std::string form_factor;
  std::uint32_t rotation_rate_rpm = 0;
  std::vector<double> temperature_sensors;
  std::vector<std::string> temperature_sensor_names;
  std::uint32_t power_on_hours = 0;
  std::uint32_t power_cycles = 0;
  std::uint32_t unsafe_shutdowns = 0;
  std::uint32_t media_errors = 0;
  std::uint32_t reallocated_sectors = 0;
  std::uint32_t pending_sectors = 0;
  std::uint32_t critical_warning = 0;
  double available_spare_percent = 0.0;
  double percentage_used = 0.0;
  bool is_removable = false;
  std::vector<DriveSmartAttribute> smart_attributes;
  std::vector<DriveTemperatureHistoryEntry> temperature_history;
};

}  // namespace brenmoor::service
