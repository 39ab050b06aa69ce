/*
 * Turns the Win32_PhysicalMemory rows into module records and sums them up in the memory record.
 * FillMemoryInfo calls DetectMemoryModules, which initializes the detector on demand, queries the
 * class and hands each row to BuildModule, which reads the fields through the static property
 * readers. The readers turn absent or mismatched values into "Unknown" or 0, and BuildModule uses
 * these two markers to decide when to try the next source for a field. The only state kept between
 * calls is the source pointer and the initialized flag.
 */
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"

#include <charconv>
#include <cstdio>
#include <set>

#include "Core/hardware-monitoring/memory/memory_decoding_tables.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

const std::string kUnknown = "Unknown";

// A whole number that fits in `bits` bits, signed or unsigned, as the
// management service hands out 16- and 32-bit integers; other kinds and
// numbers that do not fit are none.
std::optional<std::uint64_t> SmallInteger(const platform::WmiRow& row, std::string_view name, int bits) {
  const platform::WmiValue* value = row.Find(name);
  if (value == nullptr) return std::nullopt;
  // For 32 bits the accepted range runs from -2147483648 to 4294967295, so a field passes whether
  // the source read it as signed or unsigned.
  const std::int64_t low = -(std::int64_t{1} << (bits - 1));
  const std::uint64_t high = (std::uint64_t{1} << bits) - 1;
  if (const auto* number = std::get_if<std::uint64_t>(value); number && *number <= high) return *number;
  if (const auto* number = std::get_if<std::int64_t>(value); number && *number >= low) {
    if (*number < 0 || static_cast<std::uint64_t>(*number) <= high) {
      // A negative value keeps its low bits, as a signed field read into an
      // unsigned one does.
      return static_cast<std::uint64_t>(*number) & high;
    }
  }
  return std::nullopt;
}

bool AllZeros(const std::string& text) { return !text.empty() && text.find_first_not_of('0') == std::string::npos; }

// Takes the first answer other than "Unknown" from the ID decoder, the JEDEC list and the part
// number, in that order. The raw text is the last resort and is shown only when it has at least
// three characters and is not a placeholder such as "0000".
std::string ResolveManufacturer(const std::string& raw, const std::string& part_number) {
  if (auto decoded = DecodeManufacturerId(raw); decoded != kUnknown) return decoded;
  if (auto listed = LookupJedecManufacturer(raw); listed != kUnknown) return listed;
  if (auto by_part = ManufacturerFromPartNumber(part_number); by_part != kUnknown) return by_part;
  if (raw.empty() || raw == kUnknown || raw == "0000" || raw == "None" || raw.size() < 3) return kUnknown;
  return raw;
}

// The "F5-" and "F4-" prefixes count only at the very start of the part number, while the DDR
// names may stand anywhere in it. Matching is case-sensitive and the first hit wins.
std::string MemoryTypeFromPartNumber(const std::string& part_number) {
  auto contains = [&](const char* text) { return part_number.find(text) != std::string::npos; };
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  auto begins = [&](const char* text) { return part_number.rfind(text, 0) == 0; };
  if (contains("DDR5") || begins("F5-")) return "DDR5";
  if (contains("DDR4") || begins("F4-")) return "DDR4";
  if (contains("DDR3")) return "DDR3";
  if (contains("DDR2")) return "DDR2";
  return kUnknown;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

WMIMemoryDetector::WMIMemoryDetector(std::shared_ptr<const platform::Wmi> wmi) : wmi_(std::move(wmi)) {}

WMIMemoryDetector::~WMIMemoryDetector() { Cleanup(); }

// Checks only that a source pointer was given; no query runs here, so true does not mean that
// modules will be found.
bool WMIMemoryDetector::Initialize() {
  if (initialized_) return true;
  if (!wmi_) {
    BRENMOOR_LOG(Sensors, Debug, "Memory module detection: no management source");
    return false;
  }
  initialized_ = true;
  return true;
}

// Clears the flag alone. The pointer stays, which is what lets a later Initialize succeed again.
void WMIMemoryDetector::Cleanup() { initialized_ = false; }

std::vector<MemoryModuleInfo> WMIMemoryDetector::DetectMemoryModules() {
  std::vector<MemoryModuleInfo> modules;
  if (!initialized_ && !Initialize()) return modules;
  const auto rows = wmi_->QueryClass(platform::kWmiCimv2Namespace, "Win32_PhysicalMemory");
  if (rows.empty()) {
    // Not an error: the firmware table behind the class is readable by root
    // only, and virtual machines often have none.
    BRENMOOR_LOG(Sensors, Debug, "Memory module detection: Win32_PhysicalMemory has no instances");
  }
  std::int32_t number = 0;
  for (const auto& row : rows) modules.push_back(BuildModule(row, ++number));
  return modules;
}

MemoryModuleInfo WMIMemoryDetector::BuildModule(const platform::WmiRow& row, std::int32_t module_number) {
  MemoryModuleInfo module;
  module.module_number = module_number;

  const std::string raw_manufacturer = GetStringProperty(row, "Manufacturer");
  // Read before the maker is resolved, because ResolveManufacturer falls back on the part number.
  module.part_number = GetStringProperty(row, "PartNumber");
  module.manufacturer = ResolveManufacturer(raw_manufacturer, module.part_number);

  module.serial_number = GetStringProperty(row, "SerialNumber");
  // A serial made of zeros alone identifies nothing, so "00000000" is shown as "N/A", just like a
  // missing one.
  if (module.serial_number == kUnknown || module.serial_number.empty() || AllZeros(module.serial_number)) {
    module.serial_number = "N/A";
  }
  module.bank_label = GetStringProperty(row, "BankLabel");

  module.capacity_bytes = GetUInt64Property(row, "Capacity");
  // Whole units of 1024 cubed: 17179869184 bytes give "16 GB".
  module.capacity = module.capacity_bytes > 0
                        ? Fixed(static_cast<double>(module.capacity_bytes) / (1024.0 * 1024.0 * 1024.0), 0) + " GB"
                        : kUnknown;

  module.speed_mhz = GetUInt32Property(row, "Speed");
  module.rated_speed = FormatSpeed(module.speed_mhz);
  // A configured speed that is missing or 0 is replaced by the rated one, so both speeds agree
  // when only "Speed" is filled.
  const std::uint32_t configured = GetUInt32Property(row, "ConfiguredClockSpeed");
  module.configured_speed_mhz = configured != 0 ? configured : module.speed_mhz;
  module.configured_speed = FormatSpeed(module.configured_speed_mhz);

  const std::uint16_t memory_type = GetUInt16Property(row, "MemoryType");
  const std::uint16_t smbios_type = GetUInt16Property(row, "SMBIOSMemoryType");
  // Each further source is asked only while the type is still "Unknown": first MemoryType, then
  // the SMBIOS code, then the part number. A missing part number arrives as the text "Unknown",
  // which matches no pattern and leaves the type as it is.
  module.memory_type = MemoryTypeToString(memory_type);
  if (module.memory_type == kUnknown && smbios_type != 0) module.memory_type = SmbiosMemoryTypeToString(smbios_type);
  if (module.memory_type == kUnknown && !module.part_number.empty()) {
    module.memory_type = MemoryTypeFromPartNumber(module.part_number);
  }

  module.form_factor = FormFactorToString(GetUInt16Property(row, "FormFactor"));

  // The maximum voltage stands in when the configured one is missing or 0. A value of 1200 gives
  // 1.2 in the number field and "1.20V" as text.
  std::uint32_t millivolts = GetUInt32Property(row, "ConfiguredVoltage");
  if (millivolts == 0) millivolts = GetUInt32Property(row, "MaxVoltage");
  module.voltage_volts = millivolts / 1000.0;
  module.voltage = millivolts > 0 ? Fixed(module.voltage_volts, 2) + "V" : kUnknown;
  return module;
}

bool WMIMemoryDetector::FillMemoryInfo(MemoryInfo& info) {
  std::vector<MemoryModuleInfo> modules = DetectMemoryModules();
  if (modules.empty()) return false;

  info.modules = modules;
  info.module_count = static_cast<std::int32_t>(modules.size());
  // Summed in bytes and shifted to MB once: two modules of 17179869184 bytes make 34359738368, and
  // >> 20 gives 32768.
  std::uint64_t total_bytes = 0;
  for (const auto& module : modules) total_bytes += module.capacity_bytes;
  // The record's field is 32 bits wide; it keeps the low 32 bits of the MB.
  info.total_mb = static_cast<std::int32_t>(static_cast<std::uint32_t>(total_bytes >> 20));

  // The summary texts describe the first module alone; when modules differ, the others show only
  // in the list.
  const MemoryModuleInfo& first = modules.front();
  info.memory_manufacturer = first.manufacturer;
  info.memory_type = first.memory_type;
  info.memory_form_factor = first.form_factor;
  info.memory_speed = first.rated_speed;

  std::set<std::string> banks;
  for (const auto& module : modules) {
    if (!module.bank_label.empty() && module.bank_label != kUnknown) banks.insert(module.bank_label);
  }
  // Counts distinct labels, so two modules sharing one label count as one bank. Without a usable
  // label the module count is used instead.
  info.bank_count = banks.empty() ? info.module_count : static_cast<std::int32_t>(banks.size());
  return true;
}

std::string WMIMemoryDetector::GetStringProperty(const platform::WmiRow& row, std::string_view name) {
  auto text = row.GetString(name);
  if (!text) return kUnknown;
  std::string trimmed = text::Trim(*text);
  return trimmed.empty() ? kUnknown : trimmed;
}

std::uint32_t WMIMemoryDetector::GetUInt32Property(const platform::WmiRow& row, std::string_view name) {
  return static_cast<std::uint32_t>(SmallInteger(row, name, 32).value_or(0));
}

std::uint16_t WMIMemoryDetector::GetUInt16Property(const platform::WmiRow& row, std::string_view name) {
  // A 32-bit value keeps its low 16 bits.
  auto number = SmallInteger(row, name, 32);
  // A value of -1 comes back from SmallInteger as 0xFFFFFFFF and so ends as 65535.
  return static_cast<std::uint16_t>(number.value_or(0) & 0xFFFF);
}

std::uint64_t WMIMemoryDetector::GetUInt64Property(const platform::WmiRow& row, std::string_view name) {
  const platform::WmiValue* value = row.Find(name);
  if (value == nullptr) return 0;
  if (const auto* number = std::get_if<std::uint64_t>(value)) return *number;
  if (const auto* number = std::get_if<std::int64_t>(value)) return static_cast<std::uint64_t>(*number);
  if (const auto* text = std::get_if<std::string>(value)) {
    // 64-bit integers travel as decimal text. Leading blanks and trailing
    // text are allowed; text without a leading number, or a number beyond
    // 64 bits, is no size.
    size_t begin = text->find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return 0;
    std::uint64_t parsed = 0;
    // from_chars skips no blanks, hence the search above, and takes no sign for an unsigned
    // target. It stops at the first non-digit: " 8589934592 B" gives 8589934592, and "-5" gives 0.
    auto [end, error] = std::from_chars(text->data() + begin, text->data() + text->size(), parsed, 10);
    if (error != std::errc()) return 0;
    return parsed;
  }
  return 0;
}

}  // namespace brenmoor::hardware
