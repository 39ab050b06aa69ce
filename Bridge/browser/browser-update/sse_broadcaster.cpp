/*
 * Builds the JSON text of a live update by appending to a growing string, with no intermediate
 * document tree. SnapshotToJson opens the outer object, writes a key, and passes the same string
 * to a section writer, which adds its own object or array right after the colon. Nested writers
 * share that string, so an inner one must be closed before the outer one writes again. The view
 * number decides both which sections appear and how much detail they carry. BuildUpdate then wraps
 * the result and adds the process list of the views that have one. No state is kept between calls.
 */
#include "Bridge/browser/browser-update/sse_broadcaster.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Core/shared-utils/src/text/text.h"
#include "proto/message_json.h"

namespace brenmoor::utils {
namespace {

using Brenmoor::Logging::LogComponent;
using Brenmoor::Logging::LogLevel;

// 1024 * 1024 * 1024, so module sizes are counted in binary gigabytes.
constexpr double kBytesPerGigabyte = 1073741824.0;

// The GPU getters report "not available" as -1 MB, which the snapshot widens
// to the largest 64-bit count; any count above the signed range is such a
// widened negative and means nothing to the browser.
double VramMegabytes(std::uint64_t widened) {
  // A widened -1 is 18446744073709551615, above the limit of 9223372036854775807, and gives 0;
  // WriteGpu then leaves the member out because it writes only nonzero figures. A real 8192 passes
  // unchanged.
  if (widened > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0.0;
  return static_cast<double>(widened);
}

// Six significant digits in printf's %g form (45.5, 3200, 1.23457e+06),
// independent of the process locale. JSON has no NaN or infinity, and one
// such reading must not spoil the whole push, so they become 0.
void AppendNumber(std::string& out, double value) {
  // This must come before the conversion, since std::to_chars would write "nan" or "inf", which a
  // JSON parser rejects.
  if (!std::isfinite(value)) value = 0.0;
  char buffer[32];
  // std::to_chars adds no terminating zero, so the end of the text is result.ptr. The longest form
  // at this precision, such as -1.23457e-308, takes 13 characters, so the buffer cannot run out
  // and result.ec needs no test.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
  out.append(buffer, result.ptr);
}

// Keeps each digit of a count, where AppendNumber would round 1234567 to 1.23457e+06. Byte and
// packet counters therefore go through here.
template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  static_assert(std::is_integral_v<Integer>);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

// Writes one object's members, a comma before each but the first. The keys
// are this file's own constants and need no escaping.
class ObjectWriter {
 public:
  // The opening brace is written on construction, but there is no destructor to write the closing
  // one. Each writer needs exactly one Close call, after its last member.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Close() { out_ += '}'; }

  // Writes the comma, the quoted key and the colon, then returns the string so that the caller can
  // append the value. Exactly one value must follow before the next Key or Close, or the JSON
  // breaks; this is why the conditional members test their value before calling Key.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }

  void Number(std::string_view key, double value) { AppendNumber(Key(key), value); }
  // A NaN fails the test and is skipped; +infinity passes and is written 0.
  void NumberIfPositive(std::string_view key, double value) {
    // Zero and negative readings are left out, so for these members absence stands for "no
    // reading". Use Number where a 0 must reach the browser, as for utilization.
    if (value > 0) Number(key, value);
  }
  // A NaN passes the test and is written 0.
  void NumberIfNonZero(std::string_view key, double value) {
    // Unlike NumberIfPositive this keeps negative values: a -12 is written, and only 0 is left
    // out.
    if (value != 0) Number(key, value);
  }
  // The integer type is deduced from the argument, so signed and unsigned counters of different
  // widths are printed without a conversion.
  template <typename Integer>
  void Int(std::string_view key, Integer value) {
    AppendInteger(Key(key), value);
  }
  template <typename Integer>
  void IntIfNonZero(std::string_view key, Integer value) {
    if (value != 0) Int(key, value);
  }
  template <typename Integer>
  void IntIfPositive(std::string_view key, Integer value) {
    // Also drops negative counts, which IntIfNonZero would write.
    if (value > 0) Int(key, value);
  }
  void Text(std::string_view key, std::string_view value) { brenmoor::text::AppendJsonString(Key(key), value); }
  void TextIfNonEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  // False is never written, so the reader has to take a missing member as false.
  void TrueIfSet(std::string_view key, bool value) {
    if (value) Key(key) += "true";
  }

 private:
  // Refers to the string object, not to its characters, so it stays valid when the string
  // reallocates while growing. The string must outlive the writer.
  std::string& out_;
  // Belongs to this one object; a nested writer starts with its own flag, so its first member gets
  // no comma whatever the outer object already holds.
  bool first_ = true;
};

// "[a,b,...]" with `write` writing each element.
template <typename Items, typename Write>
void AppendArray(std::string& out, const Items& items, int count, Write write) {
  // The count may be smaller than the list, which is how a view shows only the first entry, but
  // must never exceed items.size(), because Get is called for each index below it. A count of 0
  // gives "[]".
  out += '[';
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    write(out, items.Get(i));
  }
  out += ']';
}

template <typename Items, typename Write>
void AppendArray(std::string& out, const Items& items, Write write) {
  // The form for whole lists; the explicit count above is for views that show only part of one.
  AppendArray(out, items, items.size(), write);
}

void AppendNumberArray(std::string& out, const google::protobuf::RepeatedField<double>& values) {
  // A NaN element becomes 0 instead of being skipped, so the entries after it keep their index:
  // the third number still belongs to the third core.
  AppendArray(out, values, [](std::string& o, double v) { AppendNumber(o, v); });
}

// ---- cpu ----

void WriteCpu(std::string& out, int view, const brenmoor::CpuTelemetry& cpu) {
  // Utilization is written even at 0, so an idle processor differs from a missing one. Temperature
  // and frequency appear only when above 0.
  ObjectWriter o(out);
  o.Number("utilizationPercent", cpu.utilization_percent());
  o.NumberIfPositive("temperatureCelsius", cpu.temperature_celsius());
  o.NumberIfPositive("frequencyGhz", cpu.frequency_ghz());
  // The dashboard and motherboard views also carry this section, but stop at the three figures
  // above; the per-core lists go to the CPU view alone.
  if (view == SSEBroadcaster::kCpu) {
    o.NumberIfPositive("voltageVolts", cpu.voltage_volts());
    if (cpu.core_usages_size() > 0) AppendNumberArray(o.Key("coreUsages"), cpu.core_usages());
    if (cpu.core_temperatures_size() > 0) AppendNumberArray(o.Key("coreTemperatures"), cpu.core_temperatures());
    o.IntIfNonZero("fanRpm", cpu.fan_rpm());
    o.NumberIfPositive("powerWatts", cpu.power_watts());
  }
  o.Close();
}

// ---- ram ----

void WriteModule(std::string& out, const brenmoor::MemoryModuleInfo& module) {
  ObjectWriter o(out);
  o.TextIfNonEmpty("manufacturer", module.manufacturer());
  o.TextIfNonEmpty("partNumber", module.part_number());
  o.TextIfNonEmpty("memoryType", module.memory_type());
  o.TextIfNonEmpty("serialNumber", module.serial_number());
  o.TextIfNonEmpty("bankLabel", module.bank_label());
  o.TextIfNonEmpty("formFactor", module.form_factor());
  // The cast sends the speed through the six-digit number form, which shows values up to 999999
  // exactly, so 3200 stays 3200.
  o.NumberIfNonZero("ratedSpeed", static_cast<double>(module.speed_mhz()));
  o.NumberIfNonZero("configuredSpeed", static_cast<double>(module.configured_speed_mhz()));
  o.NumberIfPositive("voltage", module.voltage_volts());
  // The text supplied by the source wins, and the byte count is used only when that text is empty.
  // With neither present the member is left out.
  if (!module.capacity().empty()) {
    o.Text("capacity", module.capacity());
  } else if (module.capacity_bytes() != 0) {
    // Rounded to whole gigabytes: 17179869184 bytes give "16 GB".
    const auto gigabytes =
        static_cast<std::uint64_t>(static_cast<double>(module.capacity_bytes()) / kBytesPerGigabyte + 0.5);
    // Adding 0.5 before the cast turns truncation into rounding: 8500000000 bytes are about 7.92
    // gigabytes, become 8.42, and are written as "8 GB".
    std::string text;
    AppendInteger(text, gigabytes);
    text += " GB";
    o.Text("capacity", text);
  }
  o.Close();
}

void WriteRam(std::string& out, int view, const brenmoor::RamTelemetry& ram) {
  ObjectWriter o(out);
  o.Number("utilizationPercent", ram.utilization_percent());
  // The dashboard's short form ends with this figure; totals, page file, descriptive texts and
  // modules are added only in the memory view.
  o.IntIfNonZero("availableMb", ram.available_mb());
  if (view == SSEBroadcaster::kMemory) {
    o.IntIfNonZero("totalMb", ram.total_mb());
    o.IntIfNonZero("usedMb", ram.used_mb());
    o.IntIfNonZero("pageFileUsageMb", ram.page_file_usage_mb());
    o.IntIfNonZero("pageFileTotalMb", ram.page_file_total_mb());
    o.TextIfNonEmpty("memoryType", ram.memory_type());
    o.TextIfNonEmpty("memorySpeed", ram.memory_speed());
    o.TextIfNonEmpty("memoryManufacturer", ram.memory_manufacturer());
    o.TextIfNonEmpty("memoryFormFactor", ram.memory_form_factor());
    // Counts of zero or below are left out rather than shown as a real number of modules.
    o.IntIfPositive("moduleCount", ram.module_count());
    o.IntIfPositive("bankCount", ram.bank_count());
    if (ram.modules_size() > 0) AppendArray(o.Key("modules"), ram.modules(), WriteModule);
  }
  o.Close();
}

// ---- gpus ----

void WriteGpu(std::string& out, int view, const brenmoor::GpuTelemetry& gpu) {
  ObjectWriter o(out);
  // Written even when empty, so each entry of the array has an identifier member for the browser
  // to read.
  o.Text("deviceId", gpu.device_id());
  o.Number("utilizationPercent", gpu.utilization_percent());
  o.NumberIfPositive("temperatureCelsius", gpu.temperature_celsius());
  // VramMegabytes maps an unavailable reading to 0, and the nonzero test then drops it, so
  // "unavailable" and "0 MB" both appear as a missing member.
  o.NumberIfNonZero("vramUsageMb", VramMegabytes(gpu.vram_usage_mb()));
  // The dashboard's entry ends with the four members above; clocks, engine loads, power and fans
  // belong to the GPU view.
  if (view == SSEBroadcaster::kGpu) {
    o.NumberIfPositive("coreClockMhz", gpu.core_clock_mhz());
    o.NumberIfPositive("memoryClockMhz", gpu.memory_clock_mhz());
    o.NumberIfPositive("shaderClockMhz", gpu.shader_clock_mhz());
    o.NumberIfPositive("memoryControllerLoadPercent", gpu.memory_controller_load_percent());
    o.NumberIfPositive("busInterfaceLoadPercent", gpu.bus_interface_load_percent());
    o.NumberIfPositive("busInterfaceLoadMaxPercent", gpu.bus_interface_load_max_percent());
    o.NumberIfPositive("videoEngineLoadPercent", gpu.video_engine_load_percent());
    o.NumberIfPositive("videoEngineLoadMaxPercent", gpu.video_engine_load_max_percent());
    o.NumberIfPositive("hotSpotTemperatureCelsius", gpu.hot_spot_temperature_celsius());
    o.NumberIfPositive("powerWatts", gpu.power_watts());
    o.NumberIfPositive("voltageVolts", gpu.voltage_volts());
    if (gpu.fan_speeds_size() > 0) {
      // Each fan gets its own object with both members unconditional, so a stopped fan appears
      // with rpm 0 instead of vanishing from the list.
      AppendArray(o.Key("fanSpeeds"), gpu.fan_speeds(), [](std::string& a, const brenmoor::FanSpeed& fan) {
        ObjectWriter f(a);
        f.Text("fanId", fan.fan_id());
        f.Number("rpm", static_cast<double>(fan.rpm()));
        f.Close();
      });
    }
  }
  o.Close();
}

// ---- motherboard ----

void WriteVoltageSensor(std::string& out, const brenmoor::VoltageSensor& sensor) {
  ObjectWriter o(out);
  o.TextIfNonEmpty("name", sensor.name());
  // The measured voltage is written even when 0, while the limits and the nominal value appear
  // only when nonzero. Those tests let negative figures through, as a negative supply rail needs.
  o.Number("voltageVolts", sensor.voltage_volts());
  o.NumberIfNonZero("minVoltage", sensor.min_voltage());
  o.NumberIfNonZero("maxVoltage", sensor.max_voltage());
  o.NumberIfNonZero("nominalVoltage", sensor.nominal_voltage());
  o.TrueIfSet("isValid", sensor.is_valid());
  o.TextIfNonEmpty("dataSource", sensor.data_source());
  o.Close();
}

// All members are conditional, so a sensor with nothing to report becomes "{}". It still takes its
// place in the array and is still counted in sensorsTotal.
void WriteVrmSensor(std::string& out, const brenmoor::VRMSensor& sensor) {
  ObjectWriter o(out);
  o.TextIfNonEmpty("name", sensor.name());
  o.NumberIfNonZero("temperatureCelsius", sensor.temperature_celsius());
  o.NumberIfNonZero("voltageVolts", sensor.voltage_volts());
  o.NumberIfNonZero("currentAmperes", sensor.current_amperes());
  o.NumberIfNonZero("powerWatts", sensor.power_watts());
  o.TrueIfSet("isValid", sensor.is_valid());
  o.Close();
}

void WriteControlSensor(std::string& out, const brenmoor::ControlSensor& sensor) {
  ObjectWriter o(out);
  o.TextIfNonEmpty("name", sensor.name());
  o.TextIfNonEmpty("controlType", sensor.control_type());
  o.NumberIfNonZero("percentage", sensor.percentage());
  // Zero is left out here too, so a control at 0 percent has no percentage member.
  o.NumberIfNonZero("targetValue", sensor.target_value());
  o.TrueIfSet("isControllable", sensor.is_controllable());
  o.TrueIfSet("isValid", sensor.is_valid());
  o.TextIfNonEmpty("dataSource", sensor.data_source());
  o.Close();
}

void WriteClockSensor(std::string& out, const brenmoor::ClockSensor& sensor) {
  ObjectWriter o(out);
  o.TextIfNonEmpty("name", sensor.name());
  o.TextIfNonEmpty("clockType", sensor.clock_type());
  o.NumberIfNonZero("frequencyMhz", sensor.frequency_mhz());
  o.NumberIfNonZero("baseFrequencyMhz", sensor.base_frequency_mhz());
  o.TrueIfSet("isValid", sensor.is_valid());
  o.TextIfNonEmpty("dataSource", sensor.data_source());
  o.Close();
}

void WriteDataSensor(std::string& out, const brenmoor::DataSensor& sensor) {
  ObjectWriter o(out);
  o.TextIfNonEmpty("name", sensor.name());
  o.TextIfNonEmpty("dataType", sensor.data_type());
  // The text members tell the sensors apart; a rate of 0 is expressed by the member's absence.
  o.NumberIfNonZero("rateMbps", sensor.rate_mbps());
  o.NumberIfNonZero("maxRateMbps", sensor.max_rate_mbps());
  o.TrueIfSet("isValid", sensor.is_valid());
  o.TextIfNonEmpty("dataSource", sensor.data_source());
  o.Close();
}

void WriteLoadSensor(std::string& out, const brenmoor::LoadSensor& sensor) {
  ObjectWriter o(out);
  // This sensor kind is identified by its load type alone; no name is written for it.
  o.TextIfNonEmpty("loadType", sensor.load_type());
  o.NumberIfNonZero("loadPercent", sensor.load_percent());
  o.NumberIfNonZero("maxLoadPercent", sensor.max_load_percent());
  o.TrueIfSet("isValid", sensor.is_valid());
  o.TextIfNonEmpty("dataSource", sensor.data_source());
  o.Close();
}

// One body serves both fan message types, which need only offer rpm(). The callers name the type
// explicitly because AppendArray cannot deduce it from a bare template name.
template <typename Fan>
void WriteFanRpm(std::string& out, const Fan& fan) {
  ObjectWriter o(out);
  o.Number("rpm", static_cast<double>(fan.rpm()));
  o.Close();
}

void WriteMotherboard(std::string& out, int view, const brenmoor::MotherboardTelemetry& board) {
  ObjectWriter o(out);
  // The three temperatures are written for both views that show this section, and each appears
  // only when above 0.
  o.NumberIfPositive("chipsetTemperatureCelsius", board.chipset_temperature_celsius());
  o.NumberIfPositive("pchTemperatureCelsius", board.pch_temperature_celsius());
  o.NumberIfPositive("systemTemperatureCelsius", board.system_temperature_celsius());
  // Both fan arrays are written even when empty, as "[]", unlike the optional arrays below, so a
  // reader can loop over them without testing for presence.
  AppendArray(o.Key("enhancedFans"), board.enhanced_fans(), WriteFanRpm<brenmoor::MotherboardFanSensor>);
  AppendArray(o.Key("systemFans"), board.system_fans(), WriteFanRpm<brenmoor::FanSpeed>);
  if (view == SSEBroadcaster::kMotherboard) {
    // Also written when empty, though only in the motherboard view; the dashboard gets just the
    // count further down.
    AppendArray(o.Key("voltageSensors"), board.voltage_sensors(), WriteVoltageSensor);
    if (board.vrm_sensors_size() > 0) AppendArray(o.Key("vrmSensors"), board.vrm_sensors(), WriteVrmSensor);
    if (board.control_sensors_size() > 0) {
      AppendArray(o.Key("controlSensors"), board.control_sensors(), WriteControlSensor);
    }
    if (board.clock_sensors_size() > 0) AppendArray(o.Key("clockSensors"), board.clock_sensors(), WriteClockSensor);
    if (board.data_sensors_size() > 0) AppendArray(o.Key("dataSensors"), board.data_sensors(), WriteDataSensor);
    if (board.load_sensors_size() > 0) AppendArray(o.Key("loadSensors"), board.load_sensors(), WriteLoadSensor);
    // Reading an unset protobuf submessage returns default values, so without this test a board
    // lacking the feature would still report an object with its dataSource member.
    if (board.has_msi_features()) {
      const auto& msi = board.msi_features();
      // This writer appends to the same string as the outer one, so the outer writer must stay
      // untouched until the inner Close.
      ObjectWriter m(o.Key("msiFeatures"));
      m.Text("dataSource", "MSI");
      m.TrueIfSet("gamingModeEnabled", msi.gaming_mode_enabled());
      m.TrueIfSet("silentModeEnabled", msi.silent_mode_enabled());
      m.TextIfNonEmpty("activeProfile", msi.active_profile());
      m.Close();
    }
    if (board.has_rgb_status()) {
      const auto& rgb = board.rgb_status();
      ObjectWriter r(o.Key("rgbStatus"));
      r.TrueIfSet("isSupported", rgb.is_supported());
      r.TrueIfSet("isEnabled", rgb.is_enabled());
      r.TextIfNonEmpty("mode", rgb.mode());
      r.NumberIfNonZero("brightnessPercent", static_cast<double>(rgb.brightness_percent()));
      r.Close();
    }
  }
  // The counts are outside the view test, so the dashboard, which receives no voltage sensor
  // array, can still show how many there are.
  o.Int("voltageSensorsCount", board.voltage_sensors_size());
  o.Int("batteriesCount", board.batteries_size());
  // Sums list lengths without looking at validity, and the three single temperatures above are not
  // included. With 4 voltage sensors, 3 enhanced fans, 1 battery and nothing else, the total is 8.
  o.Int("sensorsTotal", board.load_sensors_size() + board.data_sensors_size() + board.clock_sensors_size() +
                                board.control_sensors_size() + board.vrm_sensors_size() + board.batteries_size() +
                                board.system_fans_size() + board.voltage_sensors_size() +
                                board.enhanced_fans_size());
  o.Close();
}

// ---- network ----

void WriteAdapter(std::string& out, int view, const brenmoor::NetworkTelemetry& adapter) {
  ObjectWriter o(out);
  o.Text("adapterId", adapter.adapter_id());
  // The three rates are written even at 0, so an idle adapter still reports its traffic; latency
  // appears only when above 0.
  o.Number("throughputMbps", adapter.throughput_mbps());
  o.Number("uploadMbps", adapter.upload_mbps());
  o.Number("downloadMbps", adapter.download_mbps());
  o.NumberIfPositive("latencyMs", adapter.latency_ms());
  o.TextIfNonEmpty("latencyHost", adapter.latency_host());
  o.TextIfNonEmpty("connectionType", adapter.connection_type());
  o.TextIfNonEmpty("adapterName", adapter.adapter_name());
  o.TextIfNonEmpty("model", adapter.model());
  if (view == SSEBroadcaster::kNetwork) {
    o.TextIfNonEmpty("description", adapter.description());
    o.TextIfNonEmpty("manufacturer", adapter.manufacturer());
    // Carries the same text as connectionType above, under a second key that only the network view
    // has.
    o.TextIfNonEmpty("interfaceType", adapter.connection_type());
    o.TextIfNonEmpty("physicalMedium", adapter.physical_medium());
    o.TextIfNonEmpty("connectionState", adapter.connection_state());
    o.TextIfNonEmpty("macAddress", adapter.mac_address());
    o.TextIfNonEmpty("ipAddress", adapter.ip_address());
    o.TextIfNonEmpty("subnetMask", adapter.subnet_mask());
    o.TextIfNonEmpty("defaultGateway", adapter.default_gateway());
    if (adapter.dns_servers_size() > 0) {
      // The servers are plain strings, not messages, so each is written as an escaped JSON string
      // instead of an object.
      AppendArray(o.Key("dnsServers"), adapter.dns_servers(),
                  [](std::string& a, const std::string& server) { brenmoor::text::AppendJsonString(a, server); });
    }
    o.TrueIfSet("isConnected", adapter.is_connected());
    o.TrueIfSet("isWireless", adapter.is_wireless());
    o.IntIfNonZero("linkSpeedMbps", adapter.link_speed_mbps());
    o.TextIfNonEmpty("duplexMode", adapter.duplex_mode());
    o.TextIfNonEmpty("driverVersion", adapter.driver_version());
    o.TextIfNonEmpty("driverDate", adapter.driver_date());
    o.IntIfNonZero("mtuSize", adapter.mtu_size());
    // The counters go out as integers with all their digits. A zero counter is left out, so a
    // missing error or discard count means none were recorded.
    o.IntIfNonZero("bytesSent", adapter.bytes_sent());
    o.IntIfNonZero("bytesReceived", adapter.bytes_received());
    o.IntIfNonZero("packetsSent", adapter.packets_sent());
    o.IntIfNonZero("packetsReceived", adapter.packets_received());
    o.IntIfNonZero("errorsSent", adapter.errors_sent());
    o.IntIfNonZero("errorsReceived", adapter.errors_received());
    o.IntIfNonZero("packetsDiscardedIn", adapter.packets_discarded_in());
    o.IntIfNonZero("packetsDiscardedOut", adapter.packets_discarded_out());
    o.IntIfNonZero("multicastPacketsIn", adapter.multicast_packets_in());
    o.IntIfNonZero("multicastPacketsOut", adapter.multicast_packets_out());
    o.IntIfNonZero("broadcastPacketsIn", adapter.broadcast_packets_in());
    o.IntIfNonZero("broadcastPacketsOut", adapter.broadcast_packets_out());
    o.NumberIfPositive("networkUtilizationPercent", adapter.network_utilization_percent());
    o.TrueIfSet("dhcpEnabled", adapter.dhcp_enabled());
  }
  o.Close();
}

// ---- dashboard storage ----

constexpr std::string_view kStoragePrefix = "storage_";

// Keeps other data sources, such as the sensor status note, out of the dashboard's storage list.
bool IsStorageKey(const std::string& key) { return key.starts_with(kStoragePrefix); }

// The map's own order is a hash order; sorting makes each push predictable.
std::vector<const google::protobuf::MapPair<std::string, std::string>*> StorageSources(
    const google::protobuf::Map<std::string, std::string>& sources) {
  // Holds pointers into the map instead of copies, so the result is usable only while the map
  // exists and is not modified.
  std::vector<const google::protobuf::MapPair<std::string, std::string>*> entries;
  for (const auto& entry : sources) {
    if (IsStorageKey(entry.first)) entries.push_back(&entry);
  }
  // Keys are compared byte by byte, so "storage_10" comes before "storage_2". Map keys are unique,
  // so no two entries tie.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// std::from_chars skips no blanks and accepts no plus sign, so both are removed here first: " +41"
// becomes "41". A lone "+" or a "+-5" is left as it is and then fails to parse, giving 0. The
// result points into the argument's characters and must not outlive them.
std::string_view SkipBlanks(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  text.remove_prefix(at);
  // A leading plus is accepted as the C library's number reading accepts it.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// The leading whole number of a data-source value ("41.7" gives 41); 0 when
// the value does not begin with one or it is out of range.
std::int64_t LeadingInteger(const std::string& value) {
  const std::string_view text = SkipBlanks(value);
  std::int64_t number = 0;
  // Parsing stops at the first character that does not fit, which is not an error, so a unit after
  // the number does no harm: "512 GB" gives 512. An empty value reports an error and ends as 0.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  return result.ec == std::errc() ? number : 0;
}

// The fractional counterpart of LeadingInteger: "63.5%" gives 63.5. The decimal sign is a point
// whatever the locale. A value reading "nan" or "inf" parses successfully here and is turned into
// 0 later by AppendNumber.
double LeadingDouble(const std::string& value) {
  const std::string_view text = SkipBlanks(value);
  double number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  return result.ec == std::errc() ? number : 0.0;
}

void WriteStorageSummary(std::string& out, const google::protobuf::Map<std::string, std::string>& sources) {
  // These start at 0 so that a key missing from the map is reported as 0; the summary has all six
  // members in each case.
  std::int64_t total = 0, used = 0, free = 0, avg_temp = 0, disk_count = 0;
  double usage = 0;
  // A single pass suffices, and the map's unordered iteration does not matter, because each key
  // occurs at most once and sets its own variable.
  for (const auto& [key, value] : sources) {
    if (key == "storage_total_gb") total = LeadingInteger(value);
    else if (key == "storage_used_gb") used = LeadingInteger(value);
    else if (key == "storage_free_gb") free = LeadingInteger(value);
    else if (key == "storage_avg_temp") avg_temp = LeadingInteger(value);
    else if (key == "storage_disk_count") disk_count = LeadingInteger(value);
    else if (key == "storage_usage_percent") usage = LeadingDouble(value);
  }
  ObjectWriter o(out);
  o.Int("totalCapacityGB", total);
  o.Int("totalUsedGB", used);
  o.Int("totalFreeGB", free);
  o.Int("avgTemp", avg_temp);
  o.Int("diskCount", disk_count);
  o.Number("usagePercent", usage);
  o.Close();
}

// Adds up to three sibling members to the caller's open object instead of opening one of its own,
// which is why it takes the writer and not the string.
void WriteDashboardStorage(ObjectWriter& sensors, const brenmoor::TelemetrySnapshot& snapshot) {
  const auto storage_sources = StorageSources(snapshot.data_sources());
  if (!storage_sources.empty()) {
    // ObjectWriter copies its keys unescaped, which suits constants but not keys taken from data,
    // so this object is written by hand with its own comma flag.
    std::string& out = sensors.Key("dataSources");
    out += '{';
    bool first = true;
    for (const auto* entry : storage_sources) {
      if (!first) out += ',';
      first = false;
      // The key came from a drive name; escaped like any text.
      brenmoor::text::AppendJsonString(out, entry->first);
      out += ':';
      brenmoor::text::AppendJsonString(out, entry->second);
    }
    out += '}';
  }

  // Only device ids containing a colon are kept: "C:" is listed, "PhysicalDrive0" is not. The
  // pointers refer to strings inside the snapshot, which outlives this call.
  std::vector<const std::string*> drive_letters;
  for (const auto& device : snapshot.storage_devices()) {
    if (device.device_id().find(':') != std::string::npos) drive_letters.push_back(&device.device_id());
  }
  if (!drive_letters.empty()) {
    std::string& out = sensors.Key("storageDriveLetters");
    out += '[';
    for (std::size_t i = 0; i < drive_letters.size(); ++i) {
      if (i > 0) out += ',';
      brenmoor::text::AppendJsonString(out, *drive_letters[i]);
    }
    out += ']';
  }

  // Written even without any storage entries, as an object of zeros.
  WriteStorageSummary(sensors.Key("storageSummary"), snapshot.data_sources());
}

// ---- storage devices (disk view) ----

void WriteStorageDevice(std::string& out, const brenmoor::StorageTelemetry& d) {
  ObjectWriter o(out);
  o.Text("deviceId", d.device_id());
  o.TextIfNonEmpty("deviceType", d.device_type());
  o.TextIfNonEmpty("model", d.model());
  o.TextIfNonEmpty("modelFamily", d.model_family());
  o.TextIfNonEmpty("serialNumber", d.serial_number());
  o.TextIfNonEmpty("firmwareVersion", d.firmware_version());
  o.TextIfNonEmpty("interfaceType", d.interface_type());
  o.TextIfNonEmpty("interfaceSpeed", d.interface_speed());
  o.TextIfNonEmpty("formFactor", d.form_factor());
  // Capacity, usage and utilization are unconditional, so an empty or idle disk shows 0 instead of
  // lacking the member.
  o.Int("totalGb", d.total_gb());
  o.Int("usedGb", d.used_gb());
  o.Int("freeGb", d.free_gb());
  o.Number("usagePercent", d.usage_percent());
  o.Number("utilizationPercent", d.utilization_percent());
  // Temperatures, speeds and latencies at or below 0 count as "not reported" and are left out.
  o.NumberIfPositive("temperatureCelsius", d.temperature_celsius());
  o.NumberIfPositive("minTemperature", d.min_temperature());
  o.NumberIfPositive("maxTemperature", d.max_temperature());
  o.TextIfNonEmpty("thermalState", d.thermal_state());
  o.TrueIfSet("thermalThrottlingActive", d.thermal_throttling_active());
  o.NumberIfPositive("ioThroughputMbps", d.io_throughput_mbps());
  o.NumberIfPositive("readSpeedMbps", d.read_speed_mbps());
  o.NumberIfPositive("writeSpeedMbps", d.write_speed_mbps());
  o.IntIfNonZero("readIops", d.read_iops());
  o.IntIfNonZero("writeIops", d.write_iops());
  o.NumberIfPositive("readLatencyMs", d.read_latency_ms());
  o.NumberIfPositive("writeLatencyMs", d.write_latency_ms());
  o.NumberIfPositive("averageResponseTimeMs", d.average_response_time_ms());
  o.IntIfNonZero("queueLength", d.queue_length());
  o.NumberIfPositive("activeTimePercent", d.active_time_percent());
  o.IntIfNonZero("rotationRateRpm", d.rotation_rate_rpm());
  // Lifetime and error counters are left out at 0, so a healthy drive has no mediaErrors or
  // pendingSectors member at all.
  o.IntIfNonZero("powerCycles", d.power_cycles());
  o.IntIfNonZero("powerOnHours", d.power_on_hours());
  o.IntIfNonZero("unsafeShutdowns", d.unsafe_shutdowns());
  o.IntIfNonZero("mediaErrors", d.media_errors());
  o.IntIfNonZero("reallocatedSectors", d.reallocated_sectors());
  o.IntIfNonZero("pendingSectors", d.pending_sectors());
  o.TextIfNonEmpty("smartStatus", d.smart_status());
  o.NumberIfPositive("availableSparePercent", d.available_spare_percent());
  o.NumberIfPositive("availableSpareThreshold", d.available_spare_threshold());
  o.NumberIfPositive("percentageUsed", d.percentage_used());
  // Written as integers, since six significant digits would lose most of a large transfer total.
  o.IntIfNonZero("dataUnitsRead", d.data_units_read());
  o.IntIfNonZero("dataUnitsWritten", d.data_units_written());
  o.IntIfNonZero("totalBytesRead", d.total_bytes_read());
  o.IntIfNonZero("totalBytesWritten", d.total_bytes_written());
  o.IntIfNonZero("bytesPerSector", d.bytes_per_sector());
  o.IntIfNonZero("physicalBytesPerSector", d.physical_bytes_per_sector());
  o.TrueIfSet("isRemovable", d.is_removable());
  o.TrueIfSet("supportsTrim", d.supports_trim());
  o.TrueIfSet("writeCacheEnabled", d.write_cache_enabled());
  o.TrueIfSet("commandQueuingEnabled", d.command_queuing_enabled());
  o.IntIfNonZero("maxQueueDepth", d.max_queue_depth());
  // As with the other flags, only true is written; no member means no failure is predicted.
  o.TrueIfSet("predictiveFailure", d.predictive_failure());
  o.IntIfNonZero("temperatureWarningThreshold", d.temperature_warning_threshold());
  o.IntIfNonZero("temperatureCriticalThreshold", d.temperature_critical_threshold());
  o.NumberIfPositive("powerConsumptionWatts", d.power_consumption_watts());
  o.TrueIfSet("supportsPowerManagement", d.supports_power_management());
  o.TextIfNonEmpty("currentPowerState", d.current_power_state());
  o.TrueIfSet("supportsEncryption", d.supports_encryption());
  o.TrueIfSet("encryptionEnabled", d.encryption_enabled());
  o.TrueIfSet("supportsSecureErase", d.supports_secure_erase());
  o.NumberIfPositive("wearLevelingIndicator", d.wear_leveling_indicator());
  o.IntIfNonZero("programEraseCycles", d.program_erase_cycles());
  o.IntIfNonZero("reserveBlockCount", d.reserve_block_count());
  o.NumberIfPositive("controllerTemperatureCelsius", d.controller_temperature_celsius());
  o.IntIfNonZero("pcieLinkErrors", d.pcie_link_errors());
  o.Close();
}

// Adds one member to an object that already has at least one, hence the unconditional leading
// comma. The key is copied unescaped and must be a plain constant.
bool AppendProcesses(std::string& out, const char* key, const google::protobuf::Message& response) {
  // The conversion runs before anything is appended, so a message that cannot be printed leaves
  // the output unchanged and the surrounding object still valid.
  const auto text = brenmoor::MessageToJson(response);
  if (!text) return false;
  out += ",\"";
  out += key;
  out += "\":";
  // This text is already JSON, so it goes in as it is; escaping it would turn the object into a
  // string.
  out += *text;
  return true;
}

}  // namespace

std::string SSEBroadcaster::SnapshotToJson(int view, const brenmoor::TelemetrySnapshot& snapshot) {
  std::string out;
  // Only a starting size that avoids the first few reallocations; the string grows past it as
  // needed.
  out.reserve(1024);
  ObjectWriter sensors(out);

  // Key runs before the section writer's body, so the key is in place when the value begins. No
  // presence test is made: with an unset cpu message the section appears with a utilization of 0.
  if (view == kDashboard || view == kCpu || view == kMotherboard) WriteCpu(sensors.Key("cpu"), view, snapshot.cpu());
  if (view == kDashboard || view == kMemory) WriteRam(sensors.Key("ram"), view, snapshot.ram());
  // The test for an empty list also protects the dashboard's fixed count of 1, which would
  // otherwise read an entry that does not exist.
  if ((view == kDashboard || view == kGpu) && snapshot.gpus_size() > 0) {
    const int count = view == kGpu ? snapshot.gpus_size() : 1;
    AppendArray(sensors.Key("gpus"), snapshot.gpus(), count,
                [view](std::string& a, const brenmoor::GpuTelemetry& gpu) { WriteGpu(a, view, gpu); });
  }
  if ((view == kDashboard || view == kMotherboard) && snapshot.has_motherboard()) {
    WriteMotherboard(sensors.Key("motherboard"), view, snapshot.motherboard());
  }
  // Not tied to a view: the network view lists all adapters in full, and any other view number
  // gets the first one in short form.
  if (snapshot.network_adapters_size() > 0) {
    const int count = view == kNetwork ? snapshot.network_adapters_size() : 1;
    AppendArray(sensors.Key("networkAdapters"), snapshot.network_adapters(), count,
                [view](std::string& a, const brenmoor::NetworkTelemetry& adapter) { WriteAdapter(a, view, adapter); });
  }
  // The dashboard gets storage as summary members, while the disk view below gets the full device
  // objects instead.
  if (view == kDashboard) WriteDashboardStorage(sensors, snapshot);
  if (view == kDisk && snapshot.storage_devices_size() > 0) {
    AppendArray(sensors.Key("storageDevices"), snapshot.storage_devices(), WriteStorageDevice);
  }
  // Every view's figures come from the same readings: each says when they are old.
  const auto note = snapshot.data_sources().find(kSensorStatusSource);
  if (note != snapshot.data_sources().end()) sensors.TextIfNonEmpty("sensorStatus", note->second);

  sensors.Close();
  return out;
}

std::string SSEBroadcaster::BuildUpdate(int view, const brenmoor::TelemetrySnapshot& snapshot,
                                        const brenmoor::GetCpuProcessesResponse& cpu,
                                        const brenmoor::GetMemoryProcessesResponse& memory,
                                        const brenmoor::GetGpuProcessesResponse& gpu,
                                        const brenmoor::GetNetworkProcessesResponse& network) {
  // The outer object is opened by hand and closed after the switch, so whatever the cases append
  // must be complete members.
  std::string out = "{\"sensors\":";
  out += SnapshotToJson(view, snapshot);
  switch (view) {
    // The result is ignored on purpose of the format: if the list cannot be printed, the update
    // still goes out with its sensors.
    case kCpu: AppendProcesses(out, "cpuProcesses", cpu); break;
    case kGpu: AppendProcesses(out, "gpuProcesses", gpu); break;
    case kMemory: AppendProcesses(out, "memoryProcesses", memory); break;
    case kNetwork: AppendProcesses(out, "networkProcesses", network); break;
    // The dashboard, disk and motherboard views, like unknown numbers, carry sensors only.
    default: break;
  }
  out += '}';
  return out;
}

void SSEBroadcaster::LogFetched(std::size_t count, const char* kind) {
  // Tested first so that the message is not assembled when this level is switched off, as this can
  // run on each cycle.
  if (!Brenmoor::Logging::ShouldLog(LogLevel::Info)) return;
  Brenmoor::Logging::Logger::GetInstance().Log(
      LogComponent::GrpcServer, LogLevel::Info,
      "[SSE] Fetched " + std::to_string(count) + " " + kind + " processes");
}

// Called from the catch blocks of BroadcastUpdate, so the reason is the exception's own text or
// "unknown exception".
void SSEBroadcaster::LogFailure(const std::string& reason) {
  if (!Brenmoor::Logging::ShouldLog(LogLevel::Error)) return;
  Brenmoor::Logging::Logger::GetInstance().Log(LogComponent::GrpcServer, LogLevel::Error,
                                               "[SSE] Failed to broadcast update: " + reason);
}

}  // namespace brenmoor::utils
