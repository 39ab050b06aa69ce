/*
 * Turns board sensor readings into the lists and summary temperatures of the motherboard record.
 * SortBoardReadings splits the readings by type; its control list has the form that
 * LinkFanControls needs to write duty data into matching fans and that FanCapabilities needs to
 * describe the fan controls. MapSummaryTemperatures picks the chipset, PCH and system values by
 * sensor name, while AddSystemSensors asks the management source for temperatures and fans. In the
 * summary fields 0.0 means "not set yet", and both of these functions rely on that when they
 * choose a fallback.
 */
#include "Core/hardware-monitoring/motherboard/board_readings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "Core/hardware-monitoring/motherboard/sensor_classification.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

using text::FixedSix;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The shortest text that reads back as the same double.
std::string Shortest(double value) {
  char text[64];
  // to_chars writes no terminating NUL, so the string is built from the returned end pointer.
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : FixedSix(value);
}

// The first whole number in a name, without leading zeros ("Fan #12" ->
// "12"); empty when the name has no digit.
std::optional<std::string> FirstNumber(const std::string& name) {
  const size_t begin = name.find_first_of("0123456789");
  if (begin == std::string::npos) return std::nullopt;
  size_t end = name.find_first_not_of("0123456789", begin);
  if (end == std::string::npos) end = name.size();
  std::string digits = name.substr(begin, end - begin);
  // Dropping leading zeros lets "Fan #02" match "Fan Control #2". A number made of zeros alone has
  // no significant digit and becomes "0".
  const size_t significant = digits.find_first_not_of('0');
  return significant == std::string::npos ? std::string("0") : digits.substr(significant);
}

// A management integer that arrives as a 32-bit value.
std::optional<std::int64_t> Integer32(const platform::WmiRow& row, std::string_view property) {
  const platform::WmiValue* value = row.Find(property);
  if (value == nullptr) return std::nullopt;
  // Together the two branches accept -2147483648 to 4294967295 and keep the sign. A number outside
  // that range counts as absent rather than being cut to 32 bits.
  if (const auto* number = std::get_if<std::uint64_t>(value); number && *number <= 0xFFFFFFFFu) {
    return static_cast<std::int64_t>(*number);
  }
  if (const auto* number = std::get_if<std::int64_t>(value);
      number && *number >= std::numeric_limits<std::int32_t>::min() && *number <= 0xFFFFFFFFll) {
    return *number;
  }
  return std::nullopt;
}

// The first match wins, so a name with both "fan" and "rgb" is a "Fan". The result is more than a
// label: LinkFanControls and FanCapabilities skip controls of any other type.
std::string ControlType(const std::string& name) {
  const std::string lower = text::ToLower(name);
  if (Contains(lower, "fan")) return "Fan";
  if (Contains(lower, "pump")) return "Pump";
  if (Contains(lower, "rgb") || Contains(lower, "led")) return "RGB";
  if (Contains(lower, "voltage")) return "Voltage";
  return "Unknown";
}

}  // namespace

std::int32_t TruncateReading(double value) {
  // Casting a double that does not fit is undefined behaviour, so the range is tested first. The
  // limits allow for the dropped fraction: 2147483647.9 still gives 2147483647, and -2147483648.9
  // gives -2147483648.
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<std::int32_t>(value);
}

BoardReadings SortBoardReadings(const std::vector<LHMSensorData>& readings,
                                const std::function<void(const std::string&)>& seen_hardware) {
  BoardReadings sorted;
  for (const auto& reading : readings) {
    // An empty std::function tests false, so a caller may pass none. The call comes before the
    // type test, so it also reports hardware whose readings go into no list, and it repeats a name
    // that occurs again.
    if (!reading.hardware.empty() && seen_hardware) seen_hardware(reading.hardware);
    if (reading.type == "Voltage") {
      VoltageSensorInfo voltage;
      voltage.name = reading.name;
      voltage.rail = reading.name;
      voltage.voltage_volts = reading.value;
      voltage.min_voltage = reading.min;
      voltage.max_voltage = reading.max;
      voltage.nominal_voltage = ClassifyVoltageRail(reading, reading.value).nominal_voltage;
      voltage.is_valid = true;
      voltage.data_source = DataSource::LHM;
      sorted.voltages.push_back(std::move(voltage));
    } else if (reading.type == "Fan") {
      FanSensorInfo fan;
      fan.name = reading.name;
      fan.rpm = TruncateReading(reading.value);
      fan.max_rpm = TruncateReading(reading.max);
      fan.is_valid = true;
      fan.location = "Motherboard";
      fan.data_source = DataSource::LHM;
      sorted.fans.push_back(std::move(fan));
    } else if (reading.type == "Control") {
      ControlSensorInfo control;
      control.name = reading.name;
      control.control_type = ControlType(reading.name);
      control.percentage = reading.value;
      control.target_value = reading.max;
      control.is_controllable = true;
      control.is_valid = true;
      control.data_source = DataSource::LHM;
      sorted.controls.push_back(std::move(control));
    } else if (reading.type == "Temperature") {
      TemperatureSensorInfo temperature;
      temperature.name = reading.name;
      temperature.temperature_celsius = reading.value;
      temperature.is_valid = true;
      temperature.data_source = DataSource::LHM;
      sorted.temperatures.push_back(std::move(temperature));
    }
  }
  return sorted;
}

// For each fan control the fans are searched in list order, and the first one with the same number
// takes its values. A control without a number is skipped. If two controls carry the same number,
// both reach the same fan and the later one overwrites the earlier.
void LinkFanControls(const std::vector<ControlSensorInfo>& controls, std::vector<FanSensorInfo>& fans) {
  for (const auto& control : controls) {
    if (control.control_type != "Fan") continue;
    const auto control_number = FirstNumber(control.name);
    if (!control_number) continue;
    for (auto& fan : fans) {
      // A fan name without a digit gives an empty optional, which cannot equal the control's
      // number, so such a fan stays unlinked.
      if (FirstNumber(fan.name) != control_number) continue;
      fan.duty_cycle_percent = control.percentage;
      fan.pwm_percentage = control.percentage;
      fan.is_controllable = control.is_controllable;
      fan.control_mode = "PWM";
      fan.fan_type = ClassifyFanLocation(fan.name);
      BRENMOOR_LOG(Sensors, Debug,
                   "Linked PWM control: " + control.name + " -> " + fan.name + " (" + Shortest(control.percentage) +
                       "%)");
      break;
    }
  }
}

std::vector<FanControlInfo> FanCapabilities(const std::vector<ControlSensorInfo>& controls) {
  std::vector<FanControlInfo> capabilities;
  for (const auto& control : controls) {
    if (control.control_type != "Fan") continue;
    FanControlInfo capability;
    capability.fan_id = control.name;
    // The mode, the target of 60.0 and the minimum of 0 are fixed values, not readings; the id,
    // the maximum and the controllable flag come from the control.
    capability.control_mode = "Auto";
    capability.target_temperature = 60.0;
    capability.min_rpm = 0;
    capability.max_rpm = TruncateReading(control.target_value);
    capability.is_controllable = control.is_controllable;
    capabilities.push_back(std::move(capability));
  }
  return capabilities;
}

void MapSummaryTemperatures(const std::vector<TemperatureSensorInfo>& temperatures, MotherboardInfo& info) {
  for (const auto& sensor : temperatures) {
    const double value = sensor.temperature_celsius;
    BRENMOOR_LOG(Sensors, Debug, "Processing temperature sensor: " + sensor.name + " = " + FixedSix(value) + "°C");
    const std::string name = text::ToLower(sensor.name);
    // The branches are tried in order and a sensor fills at most one field. A later chipset or PCH
    // match overwrites an earlier one, whereas the system value is taken only while it is 0.0, so
    // its first non-zero match stays.
    if (Contains(name, "chipset") || Contains(name, "southbridge") || Contains(name, "sb")) {
      info.chipset_temperature_celsius = value;
      BRENMOOR_LOG(Sensors, Debug, "Mapped to chipset temperature: " + FixedSix(value) + "°C");
    } else if (Contains(name, "pch") || Contains(name, "platform controller hub") || Contains(name, "ich")) {
      info.pch_temperature_celsius = value;
      BRENMOOR_LOG(Sensors, Debug, "Mapped to PCH temperature: " + FixedSix(value) + "°C");
    } else if ((Contains(name, "system") || Contains(name, "motherboard") || Contains(name, "ambient") ||
                Contains(name, "temp")) &&
               info.system_temperature_celsius == 0.0) {
      info.system_temperature_celsius = value;
      BRENMOOR_LOG(Sensors, Debug, "Mapped to system temperature: " + FixedSix(value) + "°C");
    }
  }
  // A PCH reading also serves as the chipset value when none was found: with PCH at 52.0 and
  // chipset at 0.0, both end at 52.0. It has to run after the loop, since a chipset sensor may
  // come later in the list than the PCH one.
  if (info.chipset_temperature_celsius == 0.0 && info.pch_temperature_celsius > 0.0) {
    info.chipset_temperature_celsius = info.pch_temperature_celsius;
    BRENMOOR_LOG(Sensors, Debug,
                 "Using PCH temperature as chipset temperature: " + FixedSix(info.chipset_temperature_celsius) + "°C");
  }
  // Last resort when all three fields are still 0.0: the first sensor is used whatever its name,
  // so the record shows some temperature if there is one.
  if (info.chipset_temperature_celsius == 0.0 && info.pch_temperature_celsius == 0.0 &&
      info.system_temperature_celsius == 0.0 && !temperatures.empty()) {
    info.system_temperature_celsius = temperatures.front().temperature_celsius;
    BRENMOOR_LOG(Sensors, Debug,
                 "Using first temperature sensor as system temperature: " + temperatures.front().name + " = " +
                     FixedSix(info.system_temperature_celsius) + "°C");
  }
  // These counts come from the lists already in `info`, not from the `temperatures` argument, so
  // they show what the caller had stored there before the call.
  BRENMOOR_LOG(Sensors, Debug, "Voltage sensors collected: " + std::to_string(info.voltage_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug, "Fan sensors collected: " + std::to_string(info.fan_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug, "Temperature sensors collected: " + std::to_string(info.temperature_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug, "Control sensors collected: " + std::to_string(info.control_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug,
               "Temperature mapping - Chipset: " + FixedSix(info.chipset_temperature_celsius) +
                   "°C, PCH: " + FixedSix(info.pch_temperature_celsius) +
                   "°C, System: " + FixedSix(info.system_temperature_celsius) + "°C");
}

void AddSystemSensors(const platform::Wmi& wmi, BoardReadings& readings, MotherboardInfo& info) {
  auto& temperatures = readings.temperatures;
  auto& fans = readings.fans;
  // One try block spans all three queries. An exception ends the function quietly: entries added
  // before it stay in the lists, and the queries after it do not run.
  try {
    int number = 0;
    for (const auto& zone : wmi.QueryClass(platform::kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature")) {
      // The index advances before the checks, so a zone without a usable value still uses up its
      // number. If zone 0 is skipped, the next one is still "Thermal Zone 1" and still stands for
      // the chipset below.
      const int index = number++;
      auto tenths_kelvin = Integer32(zone, "CurrentTemperature");
      if (!tenths_kelvin) continue;
      // The class reports tenths of a kelvin: 3032 gives 303.2 - 273.15 = 30.05 °C.
      const double celsius = static_cast<double>(*tenths_kelvin) / 10.0 - 273.15;
      // Both ends are excluded, so a zone that reports 0 °C or less, or 150 °C or more, is left
      // out of the list and the summary.
      if (!(celsius > 0 && celsius < 150)) continue;
      TemperatureSensorInfo temperature;
      temperature.name = "Thermal Zone " + std::to_string(index);
      temperature.temperature_celsius = static_cast<float>(celsius);
      temperature.data_source = DataSource::PDH;
      temperature.is_valid = true;
      temperatures.push_back(std::move(temperature));
      // Zone 0 stands for the system and zone 1 for the chipset, each only where the field is
      // still 0.0. Later zones appear in the list alone.
      if (index == 0 && info.system_temperature_celsius == 0.0) info.system_temperature_celsius = celsius;
      if (index == 1 && info.chipset_temperature_celsius == 0.0) info.chipset_temperature_celsius = celsius;
    }
    // This looks at the whole list, including entries the caller brought along, so the probes are
    // asked only when neither those nor the zones gave a temperature.
    if (temperatures.empty()) {
      for (const auto& probe : wmi.QueryClass(platform::kWmiWmiNamespace, "Win32_TemperatureProbe")) {
        auto tenths = Integer32(probe, "CurrentReading");
        if (!tenths) continue;
        // Tenths of a degree, without the kelvin offset used above: 415 gives 41.5.
        const double celsius = static_cast<double>(*tenths) / 10.0;
        if (!(celsius > 0 && celsius < 150)) continue;
        TemperatureSensorInfo temperature;
        temperature.name = "Temperature Probe";
        temperature.temperature_celsius = static_cast<float>(celsius);
        temperature.data_source = DataSource::PDH;
        temperature.is_valid = true;
        temperatures.push_back(std::move(temperature));
        if (info.system_temperature_celsius == 0.0) info.system_temperature_celsius = celsius;
      }
    }
    for (const auto& system_fan : wmi.QueryClass(platform::kWmiWmiNamespace, "Win32_Fan")) {
      auto speed = Integer32(system_fan, "DesiredSpeed");
      if (!speed || *speed <= 0) continue;
      FanSensorInfo fan;
      fan.name = "System Fan";
      // Integer32 lets through values up to 4294967295, so the speed is capped at 2147483647
      // before it is narrowed.
      fan.rpm = static_cast<std::int32_t>(std::min<std::int64_t>(*speed, std::numeric_limits<std::int32_t>::max()));
      fan.max_rpm = 3000;
      fan.duty_cycle_percent = 0.0;
      fan.is_controllable = false;
      fan.is_valid = true;
      fan.location = "System";
      fan.data_source = DataSource::PDH;
      fans.push_back(std::move(fan));
    }
  } catch (...) {
  }
}

}  // namespace brenmoor::hardware
