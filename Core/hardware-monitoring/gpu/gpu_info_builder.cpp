/*
 * Builds a GPU record from one adapter's sensor readings and words its driver version. The
 * readings are first folded into the record by type and name, then figures still at 0 are taken as
 * not reported and are marked -1 or estimated from the adapter's name, depending on whether it is
 * integrated. Memory load and vendor are derived last, because they rest on the filled record. The
 * vendor, passed through DriverVendorFor, selects the matching driver entry, and ApplyGpuLoadPeaks
 * keeps running maxima in variables the caller owns.
 */
#include "Core/hardware-monitoring/gpu/gpu_info_builder.h"

#include <cmath>
#include <initializer_list>
#include <map>
#include <string_view>

namespace brenmoor::hardware {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

std::int32_t TruncateToInt(double value) {
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<std::int32_t>(value);
}

// Decides between marking and estimating later on. An Intel name counts only with one of the
// listed parts, so "Intel Arc" is treated as discrete.
bool IsIntegrated(const std::string& name) {
  return (Contains(name, "Intel") && ContainsAny(name, {"Iris", "UHD", "HD Graphics"})) ||
         (Contains(name, "AMD") && Contains(name, "Vega") && Contains(name, "Mobile"));
}

// Within a type the first matching test takes the reading, so the order of the tests matters;
// across readings, the last one to reach a field stays.
void ApplySensor(GpuInfo& info, std::map<std::string, GpuFanInfo>& fans, const LHMSensorData& sensor) {
  const std::string& name = sensor.name;
  const double value = sensor.value;
  if (sensor.type == "Temperature") {
    if (Contains(name, "Core")) {
      info.temperature_celsius = value;
    } else if (ContainsAny(name, {"Hot Spot", "HotSpot", "Junction"})) {
      info.hot_spot_temperature_celsius = value;
    }
  } else if (sensor.type == "Load") {
    if (name == "GPU Core" || Contains(name, "D3D 3D")) {
      info.utilization_percent = value;
    } else if (Contains(name, "Memory")) {
      info.memory_load_percent = value;
    } else if (ContainsAny(name, {"Video Engine", "Video Decode"})) {
      info.video_engine_load_percent = value;
    } else if (ContainsAny(name, {"Bus Interface", "PCIe"})) {
      info.bus_interface_load_percent = value;
    }
  } else if (sensor.type == "Fan") {
    // Speed and control readings of the same name meet in one entry, which operator[] creates on
    // the first of them.
    if (Contains(name, "Fan")) fans[name].rpm = TruncateToInt(value);
  } else if (sensor.type == "Control") {
    if (Contains(name, "Fan")) fans[name].control_percent = value;
  } else if (sensor.type == "Power") {
    if (ContainsAny(name, {"Total", "Package", "GPU"})) info.power_watts = value;
  } else if (sensor.type == "Voltage") {
    if (Contains(name, "Core")) info.voltage_volts = value;
  } else if (sensor.type == "Clock") {
    if (Contains(name, "Core")) {
      info.core_clock_mhz = value;
    } else if (Contains(name, "Memory")) {
      info.memory_clock_mhz = value;
    } else if (Contains(name, "Shader")) {
      info.shader_clock_mhz = value;
    }
  } else if (sensor.type == "SmallData") {
    // The sensor service reports these in MB already.
    if (Contains(name, "Memory Free")) {
      info.vram_free_mb = TruncateToInt(value);
    } else if (Contains(name, "Memory Used")) {
      info.vram_usage_mb = TruncateToInt(value);
    } else if (Contains(name, "Memory Total")) {
      info.vram_total_mb = TruncateToInt(value);
    }
  } else if (sensor.type == "Data") {
    if (Contains(name, "PCIe Link Width")) {
      info.pcie_lanes = TruncateToInt(value);
    } else if (ContainsAny(name, {"PCIe Link Generation", "PCIe Generation"})) {
      info.pcie_generation = TruncateToInt(value);
    } else if (ContainsAny(name, {"Memory Bus Width", "Bus Width"})) {
      info.bus_width = TruncateToInt(value);
    }
  }
}

void MarkMissing(double& value) {
  // 0 stands for no reading here, so a measured 0 is marked as well.
  if (value == 0.0) value = -1.0;
}

void MarkMissing(std::int32_t& value) {
  if (value == 0) value = -1;
}

// An integrated adapter shares system memory and has no bus of its own:
// what it cannot have is marked -1 rather than shown as 0.
void FillIntegrated(GpuInfo& info) {
  info.vram_type = "System Memory";
  // Usage and free memory are marked only together with the total; with a known total, a usage of
  // 0 is a real figure and stays.
  if (info.vram_total_mb == 0) {
    info.vram_total_mb = -1;
    info.vram_usage_mb = -1;
    info.vram_free_mb = -1;
  }
  MarkMissing(info.bus_width);
  for (double* value : {&info.temperature_celsius, &info.hot_spot_temperature_celsius, &info.core_clock_mhz,
                        &info.memory_clock_mhz, &info.shader_clock_mhz, &info.voltage_volts,
                        &info.memory_controller_load_percent, &info.bus_interface_load_percent,
                        &info.video_engine_load_percent}) {
    MarkMissing(*value);
  }
  MarkMissing(info.pcie_generation);
  MarkMissing(info.pcie_lanes);
}

void FillDiscrete(GpuInfo& info) {
  const std::string& name = info.name;
  if (ContainsAny(name, {"RTX 40", "RX 7"})) {
    info.vram_type = "GDDR6X";
  } else if (ContainsAny(name, {"RTX 30", "RTX 20", "RX 6"})) {
    info.vram_type = "GDDR6";
  } else if (ContainsAny(name, {"GTX 16", "GTX 10", "RX 5"})) {
    info.vram_type = "GDDR5";
  } else {
    info.vram_type = "Unknown";
  }
  // A reported width is kept. Otherwise the name gives an estimate, 384 for "RTX 4090" for
  // instance, and 256 when no part matches.
  if (info.bus_width == 0) {
    if (ContainsAny(name, {"RTX 4090", "RX 7900"})) {
      info.bus_width = 384;
    } else if (ContainsAny(name, {"RTX 4080", "RTX 4070", "RX 7800"})) {
      info.bus_width = 256;
    } else if (ContainsAny(name, {"RTX 4060", "RTX 3060", "RX 7600"})) {
      info.bus_width = 128;
    } else {
      info.bus_width = 256;
    }
  }
  if (info.pcie_generation == 0) info.pcie_generation = ContainsAny(name, {"RTX 40", "RTX 30", "RX 7", "RX 6"}) ? 4 : 3;
  if (info.pcie_lanes == 0) info.pcie_lanes = 16;
  // No temperature and no clock at all: the sensors of this adapter are not
  // readable, which is not the same as an idle adapter at 0 °C and 0 MHz.
  if (info.temperature_celsius == 0.0 && info.core_clock_mhz == 0.0 && info.memory_clock_mhz == 0.0) {
    // One non-zero figure among the three is enough to skip this: 0 °C with a core clock of 210
    // MHz stays as read.
    info.temperature_celsius = -1.0;
    info.core_clock_mhz = -1.0;
    info.memory_clock_mhz = -1.0;
    info.hot_spot_temperature_celsius = -1.0;
    info.shader_clock_mhz = -1.0;
  }
}

// The result is also a key: ProviderMatches compares these exact texts, and DriverVendorFor looks
// for "Other GPU", so a changed spelling must change there too.
std::string VendorOf(const std::string& name) {
  if (ContainsAny(name, {"NVIDIA", "RTX", "GTX"})) return "NVIDIA";
  if (ContainsAny(name, {"AMD", "Radeon", "RX"})) return "AMD";
  if (ContainsAny(name, {"Intel", "Arc", "UHD", "Iris"})) return "Intel";
  return "Other GPU";
}

bool ProviderMatches(const std::string& vendor, const std::string& provider) {
  if (vendor == "NVIDIA") return Contains(provider, "NVIDIA");
  if (vendor == "AMD") return Contains(provider, "AMD") || Contains(provider, "Advanced Micro Devices");
  if (vendor == "Intel") return Contains(provider, "Intel");
  // A vendor without a rule of its own accepts any provider.
  return true;
}

// The system holds these texts in 256-byte values; a longer one is unreadable.
std::optional<std::string> Readable(const std::optional<std::string>& value) {
  if (!value || value->size() > 255) return std::nullopt;
  return value;
}

}  // namespace

GpuInfo NotDetectedGpuInfo() {
  GpuInfo info;
  info.name = "GPU Not Detected";
  info.driver_installed = false;
  info.driver_status_message = "No GPU detected by LibreHardwareMonitor";
  return info;
}

GpuInfo BuildGpuInfoFromSensors(const std::vector<LHMSensorData>& gpu_sensors) {
  if (gpu_sensors.empty()) return NotDetectedGpuInfo();
  GpuInfo info;
  // The first reading names the whole record, so the list must hold one adapter's readings; those
  // of a second would be mixed in.
  info.name = gpu_sensors.front().hardware;
  const bool integrated = IsIntegrated(info.name);

  std::map<std::string, GpuFanInfo> fan_map;
  for (const auto& sensor : gpu_sensors) ApplySensor(info, fan_map, sensor);

  if (!integrated && fan_map.empty()) {
    // A discrete adapter without any fan reading still shows two fans, with default figures.
    fan_map["GPU Fan 1"] = {};
    fan_map["GPU Fan 2"] = {};
  }
  // The map orders fans by text, so "GPU Fan 10" comes before "GPU Fan 2", and the first in that
  // order supplies the record's single fan figures below.
  for (const auto& [name, fan] : fan_map) {
    if (Contains(name, "GPU Fan")) info.fans.push_back(fan);
  }
  if (!info.fans.empty()) {
    info.fan_rpm = info.fans.front().rpm;
    info.fan_control_percent = info.fans.front().control_percent;
  }

  if (integrated) {
    FillIntegrated(info);
  } else {
    FillDiscrete(info);
  }

  // Runs after the fill steps, and the tests above 0 keep out both the -1 marks and a division by
  // zero. 6144 MB used of 24576 gives 25.0, which replaces a load the sensors reported; the cast
  // keeps the division from being cut to a whole number.
  if (info.vram_total_mb > 0 && info.vram_usage_mb > 0) {
    info.memory_load_percent = static_cast<double>(info.vram_usage_mb) / info.vram_total_mb * 100.0;
  }
  info.vendor_name = VendorOf(info.name);
  info.data_source = DataSource::LHM;
  info.driver_installed = true;
  return info;
}

// An empty vendor switches off the provider filter in GetVendorDriverVersion.
std::string DriverVendorFor(const std::string& vendor_name) {
  return vendor_name == "Other GPU" ? std::string() : vendor_name;
}

// The first entry with a fitting provider and a readable version wins. An unreadable provider is
// not filtered out; its version is then returned without a maker. "NVIDIA Corporation" with
// version "1.2" gives "NVIDIA 1.2", while a provider without " Corporation" is kept whole.
std::string GetVendorDriverVersion(const std::string& vendor,
                                   const std::vector<platform::DisplayDriverEntry>& entries) {
  std::string result = "Unknown Driver";
  // The system numbers the display-adapter entries 0000..0009.
  const size_t count = std::min<size_t>(entries.size(), 10);
  for (size_t k = 0; k < count; ++k) {
    auto provider = Readable(entries[k].provider_name);
    if (provider && !vendor.empty() && !ProviderMatches(vendor, *provider)) continue;
    auto version = Readable(entries[k].driver_version);
    if (!version) continue;
    if (provider) {
      std::string maker = *provider;
      if (size_t corporation = maker.find(" Corporation"); corporation != std::string::npos) {
        maker.resize(corporation);
      }
      result = maker + " " + *version;
    } else {
      result = *version;
    }
    break;
  }
  if (result == "Unknown Driver" && !vendor.empty()) result = vendor + " Driver (version not detected)";
  return result;
}

std::string GetVendorDriverVersion(const std::string& vendor) {
  return GetVendorDriverVersion(vendor, platform::MachineFactsOfThisMachine()->DisplayAdapterDrivers());
}

// The two maxima are read and written, so the caller must pass the same variables each time. Loads
// of 30, 55 and 40 in turn, starting from 0, leave a peak of 55, and a load marked -1 does not
// raise it.
void ApplyGpuLoadPeaks(GpuInfo& info, double& bus_load_max, double& video_load_max) {
  if (info.bus_interface_load_percent > bus_load_max) bus_load_max = info.bus_interface_load_percent;
  if (info.video_engine_load_percent > video_load_max) video_load_max = info.video_engine_load_percent;
  info.bus_interface_load_max_percent = bus_load_max;
  info.video_engine_load_max_percent = video_load_max;
}

}  // namespace brenmoor::hardware
