/*
 * Merges several sources into one motherboard record, with live readings taken anew on each build
 * and identity texts kept in two caches. Build sorts the sensor service's readings, lets the DCIM
 * namespace fill empty fan or temperature lists, copies the lists into the record, then calls
 * FillIdentity and turns to generic system sensors only if the readings are still empty.
 * FillIdentity ranks its sources: management classes first, then a board name from the sensor
 * service, then the firmware's description. cache_mutex_ guards both caches and the set of logged
 * names, while everything else a build touches is local to it or passed in.
 */
#include "Core/hardware-monitoring/motherboard/motherboard_monitor.h"

#include <exception>
#include <optional>

#include "Core/hardware-monitoring/motherboard/battery_status.h"
#include "Core/hardware-monitoring/motherboard/board_readings.h"
#include "Core/hardware-monitoring/motherboard/motherboard_data_access.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

// The search is case-sensitive, so a caller that wants any spelling folds the text first.
bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Covers both forms of a missing text: the empty default of a cache field and the literal that a
// failed query returns.
bool IsUnknown(const std::string& text) { return text.empty() || text == "Unknown"; }

// The sensor service's cache, copied once per build at the first step that
// needs it.
class SensorCopy {
 public:
  // Keeps only a reference, so the source must outlive this object; in Build both live for the
  // whole call.
  explicit SensorCopy(const MotherboardSensorSource& source) : source_(source) {}
  const AllSensorData& Get() {
    // Even an empty result counts as the copy, so a missing callback is not looked at again. If
    // the callback throws, the optional stays empty and the next Get asks once more.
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

// Build calls this before FillIdentity, so on a first build the cache is normally still unfilled
// and the maker is queried here. Without WMI the unfilled text is empty and the answer is false.
bool MotherboardMonitor::IsDellBaseBoard() {
  std::string manufacturer;
  {
    std::lock_guard lock(cache_mutex_);
    // Until the one-time fill has run, ask for the maker alone; the cache
    // stays unfilled so that the fill still reads every value.
    if (!wmi_cache_.filled && wmi_) wmi_cache_.manufacturer = QueryWMIProperty(*wmi_, "Win32_BaseBoard", "Manufacturer");
    // Copied under the lock, so the lower-casing and search below need no protection.
    manufacturer = wmi_cache_.manufacturer;
  }
  return Contains(text::ToLower(manufacturer), "dell");
}

// The caller must hold cache_mutex_, since lhm_cache_ is written here without locking. The first
// non-empty hardware name is either a sensor chip or the board itself, and the chip patterns are
// tried first.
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
  // Returning with the cache unfilled lets a later build try again once the service delivers a
  // named reading.
  if (named == nullptr) return;
  const std::string& name = named->hardware;
  const std::string upper = text::ToUpper(name);

  // Leaves board_name and board_vendor empty, because a chip's name says nothing about the board;
  // FillIdentity then finds nothing to borrow from this cache. The filled flag comes last, after
  // the texts it vouches for.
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
  // One matching fragment is enough: "Nuvoton NCT6798D" matches by maker, a bare "NCT6798D" by
  // "NCT6".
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
  // No listed vendor matched, so the first word stands in: "ACME Z1" gives "Acme". A name without
  // a blank leaves the vendor empty, and a leading blank gives an empty word, which is why
  // vendor[0] is guarded.
  if (vendor.empty()) {
    const size_t blank = name.find(' ');
    if (blank != std::string::npos) {
      vendor = text::ToLower(name.substr(0, blank));
      if (!vendor.empty()) vendor[0] = text::ToUpper(vendor[0]);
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
  // Clears the result of the previous build, so a concurrent reader does not take it for this
  // one's.
  dcm_sensors.exchange(false);
  bool dcm_result = false;
  SensorCopy sensor_copy(sensors);

  // Board readings of the sensor service.
  BoardReadings readings;
  if (sensors.has_client) {
    // If copying or sorting throws, the assignment never happens and readings stays empty, so the
    // build carries on with the other sources.
    try {
      readings = SortBoardReadings(sensor_copy.Get().motherboard_sensors, [this](const std::string& hardware) {
        bool first_time = false;
        {
          std::lock_guard lock(cache_mutex_);
          // insert reports true only for a name not seen before, which limits the log to one line
          // per hardware name across builds. The lock is released before logging.
          first_time = logged_hardware_.insert(hardware).second;
        }
        if (first_time) BRENMOOR_LOG(Sensors, Info, "LHM motherboard sensor hardware: " + hardware);
      });
    } catch (const std::exception& e) {
      BRENMOOR_LOG(Sensors, Error, std::string("Error getting LHM motherboard sensors: ") + e.what());
    }
  }
  // These are references, not copies: whatever the later steps append to them also changes what
  // readings.Empty() reports.
  auto& voltages = readings.voltages;
  auto& fans = readings.fans;
  auto& temperatures = readings.temperatures;

  // Runs before the DCIM step, so controls are linked only against fans that the sensor service
  // itself reported.
  LinkFanControls(readings.controls, fans);
  const std::vector<FanControlInfo> capabilities = FanCapabilities(readings.controls);

  // Dell's management provider knows fans and probes that no sensor chip
  // driver reports.
  if (IsDellBaseBoard() && (fans.empty() || temperatures.empty()) && wmi_) {
    // The sizes before the queries are the baseline for telling afterwards whether DCIM added
    // anything.
    const size_t fans_before = fans.size();
    const size_t temperatures_before = temperatures.size();
    DcimSensorCollector collector(*wmi_, fans, temperatures, voltages);
    if (fans.empty()) collector.Collect("SELECT * FROM DCIM_Fan");
    if (temperatures.empty()) collector.Collect("SELECT * FROM DCIM_TemperatureProbe");
    // The lists are checked again after the two specific queries, so this broader class is asked
    // only for what is still missing. Missing voltages alone are enough to ask it, though they do
    // not open this branch.
    if (fans.empty() || temperatures.empty() || voltages.empty()) collector.Collect("SELECT * FROM DCIM_NumericSensor");
    // Added voltages do not count: the flag reports fans and temperatures only.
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
  info.control_sensors = readings.controls;
  info.fan_capabilities = capabilities;
  MapSummaryTemperatures(temperatures, info);

  // The explicit reference return type matters: a lambda returning by value would leave the
  // std::function handing out a reference to a dead temporary. Passing a callable also delays the
  // copy until it is needed.
  FillIdentity(info, sensors.has_client, [&]() -> const AllSensorData& { return sensor_copy.Get(); });

  // Without any board reading of the sensor service: the ACPI thermal zones
  // and whatever generic probes and fans the system lists.
  if (readings.Empty() && wmi_) {
    AddSystemSensors(*wmi_, readings, info);
    if (Contains(info.manufacturer, "Dell") && readings.Empty()) {
      BRENMOOR_LOG(Sensors, Debug, "  - Dell OpenManage Server Administrator (OMSA)");
      BRENMOOR_LOG(Sensors, Debug, "  - Or iDRAC for server systems");
      BRENMOOR_LOG(Sensors, Debug, "  - Running as Administrator");
    }
    // The record received its copies of these lists earlier, so they must be copied again to
    // include what the system sensors added.
    info.temperature_sensors = temperatures;
    info.fan_sensors = fans;
    info.voltage_sensors = voltages;
  }

  // Emptiness is evaluated afresh here, after the DCIM and system steps have had their chance to
  // add entries.
  info.data_source = !readings.Empty() ? DataSource::LHM : DataSource::PDH;
  // With no temperature entry at all, a summary still at 0.0 was never measured and becomes -1.0.
  // Values already set to something else are kept.
  if (temperatures.empty()) {
    for (double* summary : {&info.system_temperature_celsius, &info.chipset_temperature_celsius,
                            &info.pch_temperature_celsius}) {
      if (*summary == 0.0) *summary = -1.0;
    }
  }

  // Batteries, grouped by the sensor service's hardware name.
  if (sensors.has_client) {
    // Battery data is optional: a failure here leaves the record's batteries as they were and the
    // rest is still returned.
    try {
      info.batteries = BuildBatteryStatus(sensor_copy.Get().battery_sensors);
    } catch (...) {
    }
  }

  // Published last, so the flag turns true only once the build's work is done.
  dcm_sensors.exchange(dcm_result);
  return info;
}

// Sources are applied from strongest to weakest, and each later one writes only into fields that
// are still unknown, so the order of the blocks decides which text wins.
void MotherboardMonitor::FillIdentity(MotherboardInfo& info, bool has_client,
                                      const std::function<const AllSensorData&()>& sensor_copy) {
  // The board's identity: the sensor chip once, the management classes
  // once, then copies.
  LhmBoardCache lhm;
  WmiBoardCache wmi;
  {
    // Held through parsing and all first queries, so an overlapping build waits for the finished
    // caches. std::mutex is not recursive, so nothing called in this block may lock it again, as
    // IsDellBaseBoard does.
    std::lock_guard lock(cache_mutex_);
    if (!lhm_cache_.filled && has_client) {
      // An exception leaves the chip cache unfilled for a later attempt and does not stop the
      // management queries below.
      try {
        ParseLhmHardwareName(sensor_copy());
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
      // Read again even if IsDellBaseBoard has already stored a maker, because that call does not
      // mark the cache as filled.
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
      // Set whatever the queries answered, so an "Unknown" is kept for this object's lifetime and
      // not asked again.
      wmi_cache_.filled = true;
      BRENMOOR_LOG(Sensors, Debug, "WMI motherboard cache initialized successfully");
    } else {
      BRENMOOR_LOG(Sensors, Debug, "Using cached WMI motherboard data (no queries needed)");
    }
    // Local copies let the merging and firmware reads below run without the lock.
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
    // Only a board name gets this far; for a sensor chip board_name is empty. Model and name are
    // replaced together so that they stay the same.
    if (IsUnknown(info.model) && !lhm.board_name.empty()) {
      info.model = lhm.board_name;
      info.name = lhm.board_name;
    }
    if (IsUnknown(info.manufacturer) && !lhm.board_vendor.empty()) info.manufacturer = lhm.board_vendor;
  }

  // The firmware's BIOS description fills what the classes left unknown.
  if (machine_facts_) {
    // Writes only if the field is unknown and the firmware has a usable value, so "Unknown" never
    // replaces anything. A null transform means the text is taken as it is.
    auto fallback = [&](std::string& field, const char* value_name, std::string (*transform)(const std::string&)) {
      if (!IsUnknown(field)) return;
      std::string value = ReadBiosRegistryValue(*machine_facts_, value_name);
      if (IsUnknown(value)) return;
      field = transform != nullptr ? transform(value) : value;
    };
    // Written out by hand because one firmware value fills two fields, which the helper cannot do.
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
    // The firmware gives month first, so the date is reordered: "12/25/2021" becomes "25/12/2021".
    fallback(info.bios_date, "BIOSReleaseDate", NormalizeBiosDate);
    fallback(info.smbios_version, "SMBIOSBIOSVersion", nullptr);
    fallback(info.smbios_major_version, "BiosMajorRelease", nullptr);
    fallback(info.smbios_minor_version, "BiosMinorRelease", nullptr);
  }
  // Last resort, after the firmware fallbacks: major "3" and minor "2" give "3.2". Both parts must
  // be known, or the text would contain "Unknown".
  if (IsUnknown(info.smbios_version) && !IsUnknown(info.smbios_major_version) &&
      !IsUnknown(info.smbios_minor_version)) {
    info.smbios_version = info.smbios_major_version + "." + info.smbios_minor_version;
  }
  // Logs the raw product and board name beside the merged result, which shows the source that
  // supplied the model.
  BRENMOOR_LOG(Sensors, Debug,
               "Motherboard static data: manufacturer=" + info.manufacturer + ", model=" + info.model +
                   ", wmi_product=" + wmi.product + ", lhm_name=" + lhm.board_name +
                   ", superio=" + (lhm.is_superio ? "true" : "false"));
  BRENMOOR_LOG(Sensors, Debug,
               lhm.is_superio ? "Using WMI for all motherboard static info (LHM detected SuperIO chip)"
                              : "Using WMI for all motherboard static info (standard approach)");

}

}  // namespace brenmoor::hardware
