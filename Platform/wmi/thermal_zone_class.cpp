#include <algorithm>
#include <cmath>

#include "Platform/proc_text/proc_text.h"
#include "Platform/wmi/wmi_classes.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseUnsigned;
using proc_text::ReadTrimmedFile;

namespace {

// "thermal_zone12" -> 12; zones are listed in number order, not name order.
std::optional<std::uint64_t> ZoneNumber(const std::string& name) {
  constexpr std::string_view kPrefix = "thermal_zone";
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  return ParseUnsigned(std::string_view(name).substr(kPrefix.size()));
}

}  // namespace

std::vector<WmiRow> QueryThermalZones(const ClassContext& context) {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> zones;
  // A machine without zones (a virtual machine, most ARM boards) would be
  // listed for nothing on every sample; it is looked at again now and then
  // in case a driver brings zones later.
  const auto folder = context.roots.sys / "class" / "thermal";
  proc_text::MissingPaths& missing = context.Missing();
  if (missing.Skip(folder)) return {};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (auto number = ZoneNumber(entry.path().filename().string())) zones.emplace_back(*number, entry.path());
  }
  missing.Record(folder, !zones.empty());
  std::sort(zones.begin(), zones.end());

  std::vector<WmiRow> rows;
  for (const auto& [number, zone] : zones) {
    // The kernel reports millidegrees Celsius, and may answer an error or a
    // negative sentinel for a zone it cannot read.
    auto text = ReadTrimmedFile(zone / "temp");
    if (!text || text->empty()) continue;
    char* end = nullptr;
    const long long millidegrees = std::strtoll(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0') continue;
    // The class gives tenths of a kelvin. The kernel's ACPI driver turns
    // those into millidegrees with 273.2 K as 0 °C; the reverse keeps an
    // ACPI zone's own number.
    const long long tenths_kelvin = std::llround(static_cast<double>(millidegrees) / 100.0) + 2732;
    if (tenths_kelvin <= 0) continue;
    WmiRow row;
    row.Set("InstanceName", ReadTrimmedFile(zone / "type").value_or("thermal_zone") + "_" + std::to_string(number));
    row.Set("CurrentTemperature", static_cast<std::uint64_t>(tenths_kelvin));
    row.Set("Active", true);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brenmoor::platform::wmi_detail
