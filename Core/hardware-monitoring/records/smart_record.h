#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The SMART picture of one drive as smartctl or the SMART library give it.

namespace brenmoor::hardware {

// One ATA attribute; also the element of a drive record's attribute list.
struct SmartAttributeInfo {
  std::uint8_t id = 0;
  std::string name = "Unknown";
  std::uint32_t current_value = 0;
  std::uint32_t worst_value = 0;
  std::uint32_t threshold = 0;
  std::uint64_t raw_value = 0;
  std::string status = "Unknown";  // "OK", "Warning" or "Critical"
  std::string description;
};

struct SmartTemperatureSample {
  std::uint32_t interval = 0;
  double temperature_celsius = 0.0;
  std::uint32_t minutes_valid = 0;
};

// The values of a SMART record; DriveSmartInfo adds its move rule.
struct DriveSmartFields {
  std::string device;
  std::string model_family;
  std::string model;
  std::string serial_number;
  std::string firmware_version;
  std::string form_factor;
  std::int32_t rotation_rate_rpm = 0;
  std::uint64_t capacity_bytes = 0;
  std::int32_t logical_block_size = 0;
  std::int32_t physical_block_size = 0;
  bool smart_available = false;
  bool smart_passed = false;
  double temperature_celsius = 0.0;
  double temperature_power_cycle_min = 0.0;
  double temperature_power_cycle_max = 0.0;
  double temperature_lifetime_min = 0.0;
  double temperature_lifetime_max = 0.0;
  std::uint32_t attr7_current_value = 100;
  std::uint32_t attr188_raw = 0;
  std::uint32_t crc_error_count = 0;
  double read_cache_hit_percent = 0.0;
  double write_amplification = 0.0;
  std::uint32_t warning_temp_time = 0;
  std::uint32_t critical_temp_time = 0;
  std::uint32_t over_limit_minutes = 0;
  bool is_nvme = false;
  std::uint8_t critical_warning = 0;
  std::uint8_t available_spare = 0;
  std::uint8_t available_spare_threshold = 0;
  std::uint8_t percentage_used = 0;
  std::uint64_t data_units_read = 0;
  std::uint64_t data_units_written = 0;
  std::uint64_t host_reads = 0;
  std::uint64_t host_writes = 0;
  std::uint64_t controller_busy_time = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t power_cycles = 0;
  std::uint32_t reallocated_sectors = 0;
  std::uint32_t pending_sectors = 0;
  std::uint32_t uncorrectable_sectors = 0;
  std::uint32_t media_errors = 0;
  std::uint32_t unsafe_shutdowns = 0;
  std::uint64_t attr241_raw = 0;
  std::uint64_t attr242_raw = 0;
  std::string device_state = "Unknown";
  std::uint32_t attr193_raw = 0;
  std::uint32_t attr191_raw = 0;
  std::uint32_t attr195_raw = 0;
  std::string background_scan_status = "Not supported";
  std::uint32_t background_scan_progress = 0;
  std::uint32_t background_scan_errors = 0;
  std::vector<SmartTemperatureSample> temperature_history;
  std::vector<SmartAttributeInfo> attributes;
  // The drive gave a health verdict (`smart_passed` says which). SMART
  // data can be available without one; such a drive's health is unknown,
  // not failed.
  bool smart_health_known = false;
};

struct DriveSmartInfo : DriveSmartFields {
  DriveSmartInfo() = default;
  DriveSmartInfo(const DriveSmartInfo&) = default;
  DriveSmartInfo& operator=(const DriveSmartInfo&) = default;
  // A moved-from record is an empty one again, so that no half of an old
  // reading stays behind in it.
  DriveSmartInfo(DriveSmartInfo&& other) noexcept : DriveSmartFields(std::move(other)) {
    static_cast<DriveSmartFields&>(other) = DriveSmartFields{};
  }
  DriveSmartInfo& operator=(DriveSmartInfo&& other) noexcept {
    if (this != &other) {
      static_cast<DriveSmartFields&>(*this) = std::move(other);
      static_cast<DriveSmartFields&>(other) = DriveSmartFields{};
    }
    return *this;
  }
};

}  // namespace brenmoor::hardware
