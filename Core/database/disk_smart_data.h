#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Brenmoor::Database {

// The SMART values of one disk in the column order of the smart_data table,
// with its attribute list (not stored). An empty value is one the source
// did not give: it is stored as NULL, never as a made-up zero.
struct DiskSmartData {
  struct Attribute {
    int id = 0;
    std::string name;
    int current_value = 0;
    int worst_value = 0;
    int threshold = 0;
    std::uint32_t raw_value = 0;  // low 32 bits
    std::string status;
  };

  std::string drive_letter;  // "C:", or "Disk" and the library's index
  std::string device_model;
  std::string serial_number;
  int temperature_celsius = 0;
  int power_on_hours = 0;
  int power_cycles = 0;
  std::string health_status = "Unknown";  // "Good", "Bad" or "Unknown"
  std::optional<int> health_percentage;
  std::optional<int> reallocated_sectors;
  std::optional<int> pending_sectors;
  std::optional<int> uncorrectable_errors;
  std::optional<int> crc_errors;
  std::optional<int> wear_leveling_count;
  std::optional<int> ssd_life_left;
  std::optional<int> media_wearout;
  std::vector<Attribute> attributes;

  // Whether the sector counters are the disk's own, so the health engine
  // can judge them.
  bool HasSectorCounters() const {
    return reallocated_sectors && pending_sectors && uncorrectable_errors;
  }
};

}  // namespace Brenmoor::Database
