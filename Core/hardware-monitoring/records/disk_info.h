/*
 * Holds the inventory and readings of one drive letter as plain data, with no methods and nothing
 * that enforces a relation between members. Every number and flag has a fixed starting value, so
 * code that fills only part of a record leaves defined defaults behind. A reader cannot tell a
 * numeric default from a measured value that happens to equal it. Copying a record copies its
 * strings and lists as well.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/data_source.h"
#include "Core/hardware-monitoring/records/smart_record.h"

namespace brenmoor::hardware {

// The age counts back from the moment the entry was made, so a kept entry goes stale: one written
// as 2 hours ago still says 2 an hour later.
struct DiskTemperatureHistoryEntry {
  std::uint32_t hours_ago = 0;
  double temperature_celsius = 0.0;
  std::uint32_t minutes_at_temperature = 0;
};

// One drive letter of the disk inventory. Apart from data_source and
// manufacturer the names are those of the telemetry message's storage entry.
struct DiskInfo {
  std::string device_id;  // "C:"
  std::string device_type = "Unknown";  // "NVMe", "SSD", "HDD" or "External"
  // A volume of 500,107,862,016 bytes is about 465.76 GiB and is stored as 465. One below 1 GiB
  // becomes 0, so a percentage must not be computed by dividing by this field unchecked.
  std::int32_t total_gb = 0;  // whole GiB, truncated
  std::int32_t used_gb = 0;
  std::int32_t free_gb = 0;
  double usage_percent = 0.0;
  double temperature_celsius = 0.0;
  double read_speed_mbps = 0.0;  // MiB/s
  double write_speed_mbps = 0.0;
  std::string smart_status = "Unknown";
  DataSource data_source = DataSource::Unknown;
  std::string model_family = "Unknown";
  std::string model = "Unknown";
  std::string serial_number = "Unknown";
  std::string firmware_version = "Unknown";
  std::string interface_type = "Unknown";
  std::string interface_speed = "Unknown";
  std::string form_factor = "Unknown";
  std::int32_t rotation_rate_rpm = 0;
  std::string manufacturer = "Unknown";
  // The type does not tie the length of this list to that of the names below, so check both sizes
  // before using one index for both.
  std::vector<double> temperature_sensors;
  std::vector<std::string> temperature_sensor_names;
  // The defaults keep an unfilled record clear of a low-spare test: 100 is above the threshold of
  // 5, whereas a default of 0 would fall below it.
  double available_spare_percent = 100.0;
  double available_spare_threshold = 5.0;
  double percentage_used = 0.0;
  std::uint64_t data_units_read = 0;
  std::uint64_t data_units_written = 0;
  std::uint64_t host_read_commands = 0;
  std::uint64_t host_write_commands = 0;
  std::uint64_t controller_busy_time_minutes = 0;
  std::uint32_t critical_warning = 0;
  std::uint32_t power_cycles = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t unsafe_shutdowns = 0;
  std::uint32_t media_errors = 0;
  std::uint32_t reallocated_sectors = 0;
  std::uint32_t pending_sectors = 0;
  // Both extremes start at 0, so the first reading has to be assigned to them: std::min(0.0, 35.0)
  // would keep the minimum at 0.
  double min_temperature = 0.0;
  double max_temperature = 0.0;
  std::uint32_t time_above_60c_minutes = 0;
  std::uint32_t time_above_70c_minutes = 0;
  std::uint32_t time_above_80c_minutes = 0;
  double active_time_percent = 0.0;
  double average_response_time_ms = 0.0;
  std::uint32_t queue_length = 0;
  std::uint32_t read_iops = 0;
  std::uint32_t write_iops = 0;
  double read_latency_ms = 0.0;
  double write_latency_ms = 0.0;
  bool performance_calculating = false;
  bool thermal_throttling_active = false;
  std::string thermal_state = "Normal";
  std::vector<SmartAttributeInfo> smart_attributes;
  std::uint64_t total_bytes_written = 0;
  std::uint64_t total_bytes_read = 0;
  // 0 is also the value before any estimate is stored, so alone it does not mean that the drive is
  // worn out.
  std::uint32_t estimated_remaining_life_days = 0;
  double wear_leveling_count = 0.0;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t physical_bytes_per_sector = 512;
  bool is_removable = false;
  bool supports_trim = false;
  bool write_cache_enabled = false;
  bool command_queuing_enabled = false;
  std::uint32_t max_queue_depth = 32;
  bool predictive_failure = false;
  std::uint32_t bad_sector_count = 0;
  // Starts at 100, unlike the zero counters around it, so a test for zero does not detect an
  // unfilled value here.
  std::uint32_t seek_error_rate = 100;
  std::uint32_t command_timeouts = 0;
  std::uint32_t interface_errors = 0;
  std::uint32_t crc_errors = 0;
  double cache_hit_rate = 0.0;
  double write_amplification = 0.0;
  std::uint32_t queue_full_events = 0;
  std::uint32_t daily_timeouts = 0;
  std::string current_power_state = "Unknown";
  // Stored independently of pending_sectors above; setting one leaves the other unchanged.
  std::uint32_t pending_sector_count = 0;
  std::uint32_t uncorrectable_sector_count = 0;
  // Check that a threshold is above 0 before comparing with it: against an unset one, 35 >= 0
  // would already count as a warning.
  std::int32_t temperature_warning_threshold = 0;
  std::int32_t temperature_critical_threshold = 0;
  double power_consumption_watts = 0.0;
  bool supports_power_management = false;
  bool supports_encryption = false;
  bool encryption_enabled = false;
  bool supports_secure_erase = false;
  double wear_leveling_indicator = 0.0;
  std::uint32_t program_erase_cycles = 0;
  std::uint32_t reserve_block_count = 0;
  double controller_temperature_celsius = 0.0;
  std::uint32_t pcie_link_errors = 0;
  std::uint32_t load_cycle_count = 0;
  std::uint32_t g_sense_error_rate = 0;
  std::uint32_t hardware_ecc_recovered = 0;
  std::string background_scan_status = "Not supported";
  std::uint32_t background_scan_progress = 0;
  std::uint32_t background_scan_errors = 0;
  std::vector<DiskTemperatureHistoryEntry> temperature_history;
};

}  // namespace brenmoor::hardware
