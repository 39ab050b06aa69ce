#include "Core/hardware-monitoring/motherboard/motherboard_monitor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "Core/hardware-monitoring/motherboard/motherboard_data_access.h"
#include "Core/hardware-monitoring/motherboard/sensor_classification.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool IsUnknown(const std::string& text) { return text.empty() || text == "Unknown"; }

// "%f": six decimals.
std::string Decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// The shortest text that reads back as the same double.
std::string Shortest(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : Decimals(value);
}

// A reading truncated toward zero; out-of-range and NaN readings are 0
// rather than undefined.
std::int32_t Truncate(double value) {
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<std::int32_t>(value);
}

// The first whole number in a name, without leading zeros ("Fan #12" ->
// "12"); empty when the name has no digit.
std::optional<std::string> FirstNumber(const std::string& name) {
  const size_t begin = name.find_first_of("0123456789");
  if (begin == std::string::npos) return std::nullopt;
  size_t end = name.find_first_not_of("0123456789", begin);
  if (end == std::string::npos) end = name.size();
  std::string digits = name.substr(begin, end - begin);
  const size_t significant = digits.find_first_not_of('0');
  return significant == std::string::npos ? std::string("0") : digits.substr(significant);
}

// A management integer that arrives as a 32-bit value.
std::optional<std::int64_t> Integer32(const platform::WmiRow& row, std::string_view property) {
  const platform::WmiValue* value = row.Find(property);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(value); number && *number <= 0xFFFFFFFFu) {
    return static_cast<std::int64_t>(*number);
  }
  if (const auto* number = std::get_if<std::int64_t>(value);
      number && *number >= std::numeric_limits<std::int32_t>::min() && *number <= 0xFFFFFFFFll) {
    return *number;
  }
  return std::nullopt;
}

std::string ControlType(const std::string& name) {
  const std::string lower = Lower(name);
  if (Contains(lower, "fan")) return "Fan";
  if (Contains(lower, "pump")) return "Pump";
  if (Contains(lower, "rgb") || Contains(lower, "led")) return "RGB";
  if (Contains(lower, "voltage")) return "Voltage";
  return "Unknown";
}

// The sensor service's cache, copied once per build at the first step that
// needs it.
class SensorCopy {
 public:
  explicit SensorCopy(const MotherboardSensorSource& source) : source_(source) {}
  const AllSensorData& Get() {
    if (!copy_) copy_ = source_.copy_sensor_cache ? source_.copy_sensor_cache() : AllSensorData{};
    return *copy_;
  }

 private:
  const MotherboardSensorSource& source_;
  std::optional<AllSensorData> copy_;
};

}  // namespace

MotherboardMonitor::MotherboardMonitor(std::shared_ptr<const platform::Wmi> wmi,
                                       std::shared_ptr<const platform::MachineFacts> machine_facts)
    : wmi_(std::move(wmi)), machine_facts_(std::move(machine_facts)) {}

bool MotherboardMonitor::IsDellBaseBoard() {
  std::string manufacturer;
  {
    std::lock_guard lock(cache_mutex_);
    // Until the one-time fill has run, ask for the maker alone; the cache
    // stays unfilled so that the fill still reads every value.
    if (!wmi_cache_.filled && wmi_) wmi_cache_.manufacturer = QueryWMIProperty(*wmi_, "Win32_BaseBoard", "Manufacturer");
    manufacturer = wmi_cache_.manufacturer;
  }
  return Contains(Lower(manufacturer), "dell");
}

void MotherboardMonitor::ParseLhmHardwareName(const AllSensorData& sensors) {
  BRENMOOR_LOG(Sensors, Debug, "Initializing LHM motherboard cache (one-time parsing)...");
  const auto& readings = sensors.motherboard_sensors;
  const LHMSensorData* named = nullptr;
  for (const auto& reading : readings) {
    if (!reading.hardware.empty()) {
      named = &reading;
      break;
    }
  }
  if (named == nullptr) return;
  const std::string& name = named->hardware;
  const std::string upper = Upper(name);

  auto superio = [&](const char* maker, bool info_level) {
    const std::string message = std::string("LHM detected ") + maker + " SuperIO chip: " + name;
    if (info_level) {
      BRENMOOR_LOG(Sensors, Info, message);
    } else {
      BRENMOOR_LOG(Sensors, Debug, message);
    }
    lhm_cache_.is_superio = true;
    lhm_cache_.superio_chip = name;
    lhm_cache_.filled = true;
  };
  if (Contains(upper, "NUVOTON") || Contains(upper, "NCT6") || Contains(upper, "NCT5")) return superio("Nuvoton", false);
  // "ITE" also matches inside board names such as "X570 AORUS ELITE".
  if (Contains(upper, "IT87") || Contains(upper, "IT86") || Contains(upper, "ITE")) return superio("ITE", true);
  if (Contains(upper, "WINBOND") || Contains(upper, "W836") || Contains(upper, "W837")) return superio("Winbond", true);
  if (Contains(upper, "FINTEK") || Contains(upper, "F718") || Contains(upper, "F712")) return superio("Fintek", true);
  if (Contains(upper, "SMSC")) return superio("SMSC", true);

  static const std::pair<const char*, const char*> kVendors[] = {
      {"MSI", "MSI"},         {"ASUS", "ASUS"},       {"GIGABYTE", "Gigabyte"},
      {"ASROCK", "ASRock"},   {"BIOSTAR", "Biostar"}, {"EVGA", "EVGA"},
  };
  std::string vendor;
  for (const auto& [key, maker] : kVendors) {
    if (Contains(upper, key)) {
      vendor = maker;
      break;
    }
  }
  if (vendor.empty()) {
    const size_t blank = name.find(' ');
    if (blank != std::string::npos) {
      vendor = Lower(name.substr(0, blank));
      if (!vendor.empty()) vendor[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(vendor[0])));
    }
  }
  lhm_cache_.board_vendor = vendor;
  lhm_cache_.board_name = name;
  lhm_cache_.filled = true;
  BRENMOOR_LOG(Sensors, Info,
               "LHM detected motherboard: " + name + " (from " + std::to_string(readings.size()) + " sensors)");
}

MotherboardInfo MotherboardMonitor::Build(const MotherboardSensorSource& sensors, std::atomic<bool>& dcm_sensors) {
  MotherboardInfo info;
  dcm_sensors.exchange(false);
  bool dcm_result = false;
  SensorCopy sensor_copy(sensors);

  std::vector<VoltageSensorInfo> voltages;
  std::vector<FanSensorInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<ControlSensorInfo> controls;
  std::vector<FanControlInfo> capabilities;

  // Board readings of the sensor service.
  if (sensors.has_client) {
    try {
      for (const auto& reading : sensor_copy.Get().motherboard_sensors) {
        if (!reading.hardware.empty()) {
          bool first_time = false;
          {
            std::lock_guard lock(cache_mutex_);
            first_time = logged_hardware_.insert(reading.hardware).second;
          }
          if (first_time) BRENMOOR_LOG(Sensors, Info, "LHM motherboard sensor hardware: " + reading.hardware);
        }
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
          voltages.push_back(std::move(voltage));
        } else if (reading.type == "Fan") {
          FanSensorInfo fan;
          fan.name = reading.name;
          fan.rpm = Truncate(reading.value);
          fan.max_rpm = Truncate(reading.max);
          fan.is_valid = true;
          fan.location = "Motherboard";
          fan.data_source = DataSource::LHM;
          fans.push_back(std::move(fan));
        } else if (reading.type == "Control") {
          ControlSensorInfo control;
          control.name = reading.name;
          control.control_type = ControlType(reading.name);
          control.percentage = reading.value;
          control.target_value = reading.max;
          control.is_controllable = true;
          control.is_valid = true;
          control.data_source = DataSource::LHM;
          controls.push_back(std::move(control));
        } else if (reading.type == "Temperature") {
          TemperatureSensorInfo temperature;
          temperature.name = reading.name;
          temperature.temperature_celsius = reading.value;
          temperature.is_valid = true;
          temperature.data_source = DataSource::LHM;
          temperatures.push_back(std::move(temperature));
        }
      }
    } catch (const std::exception& e) {
      BRENMOOR_LOG(Sensors, Error, std::string("Error getting LHM motherboard sensors: ") + e.what());
    }
  }

  // Fan controls drive the fan of the same number: "Fan Control #2" drives
  // "Fan #2". The whole number counts, so "Fan Control #1" leaves "Fan #12"
  // alone.
  for (const auto& control : controls) {
    if (control.control_type != "Fan") continue;
    const auto control_number = FirstNumber(control.name);
    if (!control_number) continue;
    for (auto& fan : fans) {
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

  for (const auto& control : controls) {
    if (control.control_type != "Fan") continue;
    FanControlInfo capability;
    capability.fan_id = control.name;
    capability.control_mode = "Auto";
    capability.target_temperature = 60.0;
    capability.min_rpm = 0;
    capability.max_rpm = Truncate(control.target_value);
    capability.is_controllable = control.is_controllable;
    capabilities.push_back(std::move(capability));
  }

  // Dell's management provider knows fans and probes that no sensor chip
  // driver reports.
  if (IsDellBaseBoard() && (fans.empty() || temperatures.empty()) && wmi_) {
    const size_t fans_before = fans.size();
    const size_t temperatures_before = temperatures.size();
    DcimSensorCollector collector(*wmi_, fans, temperatures, voltages);
    if (fans.empty()) collector.Collect("SELECT * FROM DCIM_Fan");
    if (temperatures.empty()) collector.Collect("SELECT * FROM DCIM_TemperatureProbe");
    if (fans.empty() || temperatures.empty() || voltages.empty()) collector.Collect("SELECT * FROM DCIM_NumericSensor");
    if (fans.size() > fans_before || temperatures.size() > temperatures_before) {
      dcm_result = true;
      BRENMOOR_LOG(Sensors, Info, "DCM (root\\dcim\\sysman) contributed additional motherboard sensors");
    } else {
      BRENMOOR_LOG(Sensors, Debug, "DCM WMI provider found no additional sensors for this model");
    }
  }

  info.voltage_sensors = voltages;
  info.fan_sensors = fans;
  info.temperature_sensors = temperatures;
  info.control_sensors = controls;
  info.fan_capabilities = capabilities;

  // Summary temperatures.
  for (const auto& sensor : temperatures) {
    const double value = sensor.temperature_celsius;
    BRENMOOR_LOG(Sensors, Debug, "Processing temperature sensor: " + sensor.name + " = " + Decimals(value) + "°C");
    const std::string name = Lower(sensor.name);
    if (Contains(name, "chipset") || Contains(name, "southbridge") || Contains(name, "sb")) {
      info.chipset_temperature_celsius = value;
      BRENMOOR_LOG(Sensors, Debug, "Mapped to chipset temperature: " + Decimals(value) + "°C");
    } else if (Contains(name, "pch") || Contains(name, "platform controller hub") || Contains(name, "ich")) {
      info.pch_temperature_celsius = value;
      BRENMOOR_LOG(Sensors, Debug, "Mapped to PCH temperature: " + Decimals(value) + "°C");
    } else if ((Contains(name, "system") || Contains(name, "motherboard") || Contains(name, "ambient") ||
                Contains(name, "temp")) &&
               info.system_temperature_celsius == 0.0) {
      info.system_temperature_celsius = value;
      BRENMOOR_LOG(Sensors, Debug, "Mapped to system temperature: " + Decimals(value) + "°C");
    }
  }
  if (info.chipset_temperature_celsius == 0.0 && info.pch_temperature_celsius > 0.0) {
    info.chipset_temperature_celsius = info.pch_temperature_celsius;
    BRENMOOR_LOG(Sensors, Debug,
                 "Using PCH temperature as chipset temperature: " + Decimals(info.chipset_temperature_celsius) + "°C");
  }
  if (info.chipset_temperature_celsius == 0.0 && info.pch_temperature_celsius == 0.0 &&
      info.system_temperature_celsius == 0.0 && !temperatures.empty()) {
    info.system_temperature_celsius = temperatures.front().temperature_celsius;
    BRENMOOR_LOG(Sensors, Debug,
                 "Using first temperature sensor as system temperature: " + temperatures.front().name + " = " +
                     Decimals(info.system_temperature_celsius) + "°C");
  }
  BRENMOOR_LOG(Sensors, Debug, "Voltage sensors collected: " + std::to_string(info.voltage_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug, "Fan sensors collected: " + std::to_string(info.fan_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug, "Temperature sensors collected: " + std::to_string(info.temperature_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug, "Control sensors collected: " + std::to_string(info.control_sensors.size()));
  BRENMOOR_LOG(Sensors, Debug,
               "Temperature mapping - Chipset: " + Decimals(info.chipset_temperature_celsius) +
                   "°C, PCH: " + Decimals(info.pch_temperature_celsius) +
                   "°C, System: " + Decimals(info.system_temperature_celsius) + "°C");

  // The board's identity: the sensor chip once, the management classes
  // once, then copies.
  LhmBoardCache lhm;
  WmiBoardCache wmi;
  {
    std::lock_guard lock(cache_mutex_);
    if (!lhm_cache_.filled && sensors.has_client) {
      try {
        ParseLhmHardwareName(sensor_copy.Get());
      } catch (const std::exception& e) {
        BRENMOOR_LOG(Sensors, Error, std::string("Error extracting LHM static info: ") + e.what());
      }
    }
    if (lhm_cache_.filled) {
      info.superio_chip = lhm_cache_.superio_chip;
      if (!lhm_cache_.is_superio && !lhm_cache_.board_name.empty()) {
        BRENMOOR_LOG(Sensors, Info, "Using cached LHM motherboard data");
      }
    }

    if (!wmi_cache_.filled) {
      BRENMOOR_LOG(Sensors, Info, "Initializing WMI motherboard cache (one-time query)...");
      auto query = [&](const char* class_name, const char* property) {
        return wmi_ ? QueryWMIProperty(*wmi_, class_name, property) : std::string("Unknown");
      };
      wmi_cache_.manufacturer = query("Win32_BaseBoard", "Manufacturer");
      wmi_cache_.product = query("Win32_BaseBoard", "Product");
      wmi_cache_.bios_version = query("Win32_BIOS", "SMBIOSBIOSVersion");
      wmi_cache_.release_date = query("Win32_BIOS", "ReleaseDate");
      wmi_cache_.socket = query("Win32_Processor", "SocketDesignation");
      wmi_cache_.serial_number = query("Win32_BaseBoard", "SerialNumber");
      wmi_cache_.part_number = query("Win32_BaseBoard", "PartNumber");
      wmi_cache_.version = query("Win32_BaseBoard", "Version");
      wmi_cache_.smbios_bios_version = query("Win32_BIOS", "SMBIOSBIOSVersion");
      wmi_cache_.smbios_major_version = query("Win32_BIOS", "SMBIOSMajorVersion");
      wmi_cache_.smbios_minor_version = query("Win32_BIOS", "SMBIOSMinorVersion");
      wmi_cache_.filled = true;
      BRENMOOR_LOG(Sensors, Debug, "WMI motherboard cache initialized successfully");
    } else {
      BRENMOOR_LOG(Sensors, Debug, "Using cached WMI motherboard data (no queries needed)");
    }
    lhm = lhm_cache_;
    wmi = wmi_cache_;
  }

  auto or_unknown = [](const std::string& text) { return text.empty() ? std::string("Unknown") : text; };
  info.manufacturer = or_unknown(wmi.manufacturer);
  info.model = or_unknown(wmi.product);
  info.name = or_unknown(wmi.product);
  info.bios_version = or_unknown(wmi.bios_version);
  info.bios_date = or_unknown(wmi.release_date);
  info.socket = or_unknown(wmi.socket);
  info.motherboard_serial = or_unknown(wmi.serial_number);
  info.motherboard_part_number = or_unknown(wmi.part_number);
  info.motherboard_version = or_unknown(wmi.version);
  info.smbios_version = or_unknown(wmi.smbios_bios_version);
  info.smbios_major_version = or_unknown(wmi.smbios_major_version);
  info.smbios_minor_version = or_unknown(wmi.smbios_minor_version);

  if (lhm.filled) {
    if (IsUnknown(info.model) && !lhm.board_name.empty()) {
      info.model = lhm.board_name;
      info.name = lhm.board_name;
    }
    if (IsUnknown(info.manufacturer) && !lhm.board_vendor.empty()) info.manufacturer = lhm.board_vendor;
  }

  // The firmware's BIOS description fills what the classes left unknown.
  if (machine_facts_) {
    auto fallback = [&](std::string& field, const char* value_name, std::string (*transform)(const std::string&)) {
      if (!IsUnknown(field)) return;
      std::string value = ReadBiosRegistryValue(*machine_facts_, value_name);
      if (IsUnknown(value)) return;
      field = transform != nullptr ? transform(value) : value;
    };
    if (IsUnknown(info.model)) {
      std::string product = ReadBiosRegistryValue(*machine_facts_, "BaseBoardProduct");
      if (!IsUnknown(product)) {
        info.model = product;
        info.name = product;
      }
    }
    fallback(info.manufacturer, "BaseBoardManufacturer", nullptr);
    fallback(info.motherboard_version, "BaseBoardVersion", nullptr);
    fallback(info.bios_version, "BIOSVersion", nullptr);
    fallback(info.bios_date, "BIOSReleaseDate", NormalizeBiosDate);
    fallback(info.smbios_version, "SMBIOSBIOSVersion", nullptr);
    fallback(info.smbios_major_version, "BiosMajorRelease", nullptr);
    fallback(info.smbios_minor_version, "BiosMinorRelease", nullptr);
  }
  if (IsUnknown(info.smbios_version) && !IsUnknown(info.smbios_major_version) &&
      !IsUnknown(info.smbios_minor_version)) {
    info.smbios_version = info.smbios_major_version + "." + info.smbios_minor_version;
  }
  BRENMOOR_LOG(Sensors, Debug,
               "Motherboard static data: manufacturer=" + info.manufacturer + ", model=" + info.model +
                   ", wmi_product=" + wmi.product + ", lhm_name=" + lhm.board_name +
                   ", superio=" + (lhm.is_superio ? "true" : "false"));
  BRENMOOR_LOG(Sensors, Debug,
               lhm.is_superio ? "Using WMI for all motherboard static info (LHM detected SuperIO chip)"
                              : "Using WMI for all motherboard static info (standard approach)");

  // Without any board reading of the sensor service: the ACPI thermal zones
  // and whatever generic probes and fans the system lists.
  if (voltages.empty() && fans.empty() && temperatures.empty() && wmi_) {
    try {
      int number = 0;
      for (const auto& zone : wmi_->QueryClass(platform::kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature")) {
        const int index = number++;
        auto tenths_kelvin = Integer32(zone, "CurrentTemperature");
        if (!tenths_kelvin) continue;
        const double celsius = static_cast<double>(*tenths_kelvin) / 10.0 - 273.15;
        if (!(celsius > 0 && celsius < 150)) continue;
        TemperatureSensorInfo temperature;
        temperature.name = "Thermal Zone " + std::to_string(index);
        temperature.temperature_celsius = static_cast<float>(celsius);
        temperature.data_source = DataSource::PDH;
        temperature.is_valid = true;
        temperatures.push_back(std::move(temperature));
        if (index == 0 && info.system_temperature_celsius == 0.0) info.system_temperature_celsius = celsius;
        if (index == 1 && info.chipset_temperature_celsius == 0.0) info.chipset_temperature_celsius = celsius;
      }
      if (temperatures.empty()) {
        for (const auto& probe : wmi_->QueryClass(platform::kWmiWmiNamespace, "Win32_TemperatureProbe")) {
          auto tenths = Integer32(probe, "CurrentReading");
          if (!tenths) continue;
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
      for (const auto& system_fan : wmi_->QueryClass(platform::kWmiWmiNamespace, "Win32_Fan")) {
        auto speed = Integer32(system_fan, "DesiredSpeed");
        if (!speed || *speed <= 0) continue;
        FanSensorInfo fan;
        fan.name = "System Fan";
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
    if (Contains(info.manufacturer, "Dell") && voltages.empty() && fans.empty() && temperatures.empty()) {
      BRENMOOR_LOG(Sensors, Debug, "  - Dell OpenManage Server Administrator (OMSA)");
      BRENMOOR_LOG(Sensors, Debug, "  - Or iDRAC for server systems");
      BRENMOOR_LOG(Sensors, Debug, "  - Running as Administrator");
    }
    info.temperature_sensors = temperatures;
    info.fan_sensors = fans;
    info.voltage_sensors = voltages;
  }

  info.data_source = (!voltages.empty() || !fans.empty() || !temperatures.empty()) ? DataSource::LHM : DataSource::PDH;
  if (temperatures.empty()) {
    for (double* summary : {&info.system_temperature_celsius, &info.chipset_temperature_celsius,
                            &info.pch_temperature_celsius}) {
      if (*summary == 0.0) *summary = -1.0;
    }
  }

  // Batteries, grouped by the sensor service's hardware name.
  if (sensors.has_client) {
    try {
      const auto& readings = sensor_copy.Get().battery_sensors;
      std::map<std::string, BatteryStatusInfo> batteries;
      for (const auto& reading : readings) {
        auto [entry, added] = batteries.try_emplace(reading.hardware);
        BatteryStatusInfo& battery = entry->second;
        if (added) {
          battery.name = reading.hardware;
          battery.is_present = true;
        }
        const float value = static_cast<float>(reading.value);
        if (reading.type == "Level") {
          if (Contains(reading.name, "Charge")) {
            battery.charge_percent = value;
          } else if (Contains(reading.name, "Wear")) {
            battery.wear_level_percent = value;
          }
        } else if (reading.type == "Voltage") {
          battery.voltage = value;
        } else if (reading.type == "Current") {
          battery.current = value;
        } else if (reading.type == "Power") {
          battery.power_watts = value;
        } else if (reading.type == "Energy") {
          if (Contains(reading.name, "Full") || Contains(reading.name, "Capacity")) {
            battery.capacity_wh = value;
          } else if (Contains(reading.name, "Design")) {
            battery.design_capacity_wh = value;
          }
        } else if (reading.type == "Temperature") {
          battery.temperature = value;
        } else if (reading.type == "Data") {
          if (Contains(reading.name, "Cycle")) battery.charge_cycles = Truncate(reading.value);
        }
        std::ostringstream line;
        line << "[Battery] " << reading.hardware << " - " << reading.type << ": " << reading.name << " = "
             << reading.value;
        BRENMOOR_LOG(Sensors, Debug, line.str());
      }
      for (auto& [hardware, battery] : batteries) {
        battery.health = battery.wear_level_percent < 20 ? "Good" : battery.wear_level_percent < 40 ? "Fair" : "Poor";
        if (battery.power_watts > 0) {
          battery.status = "Charging";
        } else if (battery.power_watts < 0) {
          battery.status = "Discharging";
        } else if (battery.charge_percent >= 95) {
          battery.status = "Full";
        } else {
          battery.status = "Idle";
        }
        info.batteries.push_back(battery);
      }
    } catch (...) {
    }
  }

  dcm_sensors.exchange(dcm_result);
  return info;
}

}  // namespace brenmoor::hardware
