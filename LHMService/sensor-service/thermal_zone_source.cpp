/*
 * Reports each thermal zone that has a usable temperature, either as a processor or as a main
 * board sensor. The constructor reads the processor and board names once; each Collect then lists
 * the zones anew, takes their types through statics_ and reads their temperatures directly.
 * BeginRound has to come before the round's reads through statics_.
 */
#include "LHMService/sensor-service/thermal_zone_source.h"

#include <utility>

#include "LHMService/sensor-service/board_name.h"
#include "LHMService/sensor-service/cpu_topology.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::ReadAttribute;
using platform::proc_text::ReadAttributeInteger;
using platform::proc_text::ListNumbered;
using platform::proc_text::NumberBetween;

namespace {

bool IsCpuZone(const std::string& type) {
  return type == "x86_pkg_temp" || type == "cpu-thermal" || type == "cpu_thermal";
}

// Firmware marks a zone without a reading with a temperature at or below
// absolute zero (typically -273.2 °C).
constexpr double kNoReadingCelsius = -273.0;

}  // namespace

// Members are initialised in the order the class declares them, so root_ must stay declared first:
// the names and the folder are read from it, as the parameter has been moved from.
ThermalZoneSource::ThermalZoneSource(std::filesystem::path root, bool report_cpu_zones)
    : root_(std::move(root)),
      report_cpu_zones_(report_cpu_zones),
      cpu_name_(ReadCpuName(root_)),
      board_name_(ReadBoardName(root_)),
      zone_folder_(UnderRoot(root_, "/sys/class/thermal")) {}

void ThermalZoneSource::Collect(SensorReport& report) {
  statics_.BeginRound();
  int packages = 0;
  for (const auto& zone : ListNumbered(zone_folder_, "thermal_zone")) {
    const std::string type = statics_.Read(zone, "type").value_or("");
    const auto millidegrees = ReadAttributeInteger(zone / "temp");
    if (!millidegrees) continue;
    // The file counts in thousandths: 45000 becomes 45.0, and -273200 becomes -273.2, which the
    // next check drops.
    const double celsius = static_cast<double>(*millidegrees) / 1000.0;
    if (celsius <= kNoReadingCelsius) continue;
    // The dereference relies on ListNumbered returning only names that NumberBetween accepts for
    // the same prefix.
    const std::string number = std::to_string(*NumberBetween(zone.filename().string(), "thermal_zone", ""));
    if (IsCpuZone(type)) {
      if (!report_cpu_zones_) continue;
      // Counts only zones with a reading. If zones 2 and 5 are both processor zones, they become
      // "CPU Package" and "CPU Package #2", while their identifiers keep zone2 and zone5.
      ++packages;
      report.Add(Section::Cpu,
                 Sensor{"Temperature", packages == 1 ? "CPU Package" : "CPU Package #" + std::to_string(packages),
                        cpu_name_, "/cpu/0/temperature/zone" + number, celsius});
      continue;
    }
    std::string name = "Thermal Zone " + number;
    if (!type.empty()) name += " (" + type + ")";
    report.Add(Section::Motherboard,
               Sensor{"Temperature", std::move(name), board_name_, "/acpi/thermal/" + number, celsius});
  }
}

}  // namespace brenmoor::sensor_service
