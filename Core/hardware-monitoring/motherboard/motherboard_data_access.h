#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/records/motherboard_info.h"
#include "Platform/machine_facts/machine_facts.h"
#include "Platform/wmi/wmi.h"

// How the motherboard builder reads the board's identity and the vendor's
// sensor objects: one property of a management class as text, the sensor
// objects of the vendor (Dell DCIM) namespace, single typed properties of a
// management object, and the firmware's BIOS description.

namespace brenmoor::hardware {

// "No value" of the typed readers.
inline constexpr std::int64_t kNoWmiInt64 = std::numeric_limits<std::int64_t>::min();

// The property of the first instance of `class_name` in ROOT\CIMV2 as text;
// "Unknown" when the class has no instance or the property is absent or no
// text (an empty text is a valid answer). Logs each outcome.
std::string QueryWMIProperty(const platform::Wmi& wmi, const std::string& class_name, const std::string& property);

// Turns the objects of vendor sensor queries into fan, temperature and
// voltage entries, appended to the builder's working lists.
class DcimSensorCollector {
 public:
  DcimSensorCollector(const platform::Wmi& wmi, std::vector<FanSensorInfo>& fans,
                      std::vector<TemperatureSensorInfo>& temperatures, std::vector<VoltageSensorInfo>& voltages);

  // One query of the form "SELECT * FROM <class>" against ROOT\dcim\sysman.
  void Collect(const std::string& query);

 private:
  void AddObject(const platform::WmiRow& row, const std::string& queried_class);

  const platform::Wmi& wmi_;
  std::vector<FanSensorInfo>& fans_;
  std::vector<TemperatureSensorInfo>& temperatures_;
  std::vector<VoltageSensorInfo>& voltages_;
};

// Single properties of a management object. Text: empty when absent or not
// text. Integer: kNoWmiInt64 when absent, of another kind, or text without a
// leading decimal number in range. Double: NaN likewise.
std::string ReadWmiString(const platform::WmiRow& row, std::string_view property);
std::int64_t ReadWmiInt64(const platform::WmiRow& row, std::string_view property);
double ReadWmiDouble(const platform::WmiRow& row, std::string_view property);

// A value of the firmware's BIOS description as text ("5" for the number
// 5); "Unknown" when it is absent or empty.
std::string ReadBiosRegistryValue(const platform::MachineFacts& facts, const std::string& value_name);

// A date "month/day/year" as "day/month/year" (a first part below 13 or a
// second above 12 is taken for the month and moved). Texts of another shape,
// or whose first two parts are no numbers, come back unchanged.
std::string NormalizeBiosDate(const std::string& date);

}  // namespace brenmoor::hardware
