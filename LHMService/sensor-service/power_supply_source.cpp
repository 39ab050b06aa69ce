/*
 * Reports the charge, wear, electrical and energy readings of the machine's batteries from the
 * power supply class folder. Each round lists the folder anew, filters out what is not a present
 * system battery, and gives each remaining one a distinct hardware name and a number for its ids.
 * Values missing from a driver's files are derived from others where possible and otherwise left
 * out, so the set of readings differs between machines.
 */
#include "LHMService/sensor-service/power_supply_source.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::FolderEntries;
using platform::proc_text::UnderRoot;
using platform::proc_text::ReadAttribute;
using platform::proc_text::ReadAttributeInteger;

namespace {

// Empty when the file gives no integer, which lets callers tell a missing value from a real 0.
std::optional<double> Read(const std::filesystem::path& folder, const char* file, double scale) {
  const auto value = ReadAttributeInteger(folder / file);
  if (!value) return std::nullopt;
  return static_cast<double>(*value) * scale;
}

}  // namespace

// The supply folder is built from root_, not from the moved-out parameter, so root_ has to be
// declared before it in the class.
PowerSupplySource::PowerSupplySource(std::filesystem::path root)
    : root_(std::move(root)), supply_folder_(UnderRoot(root_, "/sys/class/power_supply")) {}

void PowerSupplySource::Collect(SensorReport& report) {
  const std::filesystem::path& class_folder = supply_folder_.path();
  std::vector<std::string> names = supply_folder_.Entries().value_or(std::vector<std::string>{});
  // Battery numbers and the choice of which duplicate keeps the plain model name follow this
  // order, so it must not depend on how the folder is listed.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> supplies;
  for (const std::string& name : names) supplies.push_back(class_folder / name);

  std::set<std::string> used_names;
  int battery_number = 0;
  for (const auto& folder : supplies) {
    if (ReadAttribute(folder / "type").value_or("") != "Battery") continue;
    // Scope "Device" marks the battery of a peripheral, such as a wireless mouse, which does not
    // power the machine.
    if (ReadAttribute(folder / "scope").value_or("") == "Device") continue;
    // A driver without a "present" file counts as having its battery in place.
    if (ReadAttributeInteger(folder / "present").value_or(1) == 0) continue;

    std::string hardware = ReadAttribute(folder / "model_name").value_or("");
    if (hardware.empty()) hardware = folder.filename().string();
    // Two batteries of one model must stay two batteries for the readers,
    // which group readings by hardware name.
    if (!used_names.insert(hardware).second) {
      hardware += " (" + folder.filename().string() + ")";
      used_names.insert(hardware);
    }
    const std::string id_prefix = "/battery/" + std::to_string(battery_number++) + "/";
    // The id counts readings actually added, so a value that is missing shifts the ids of those
    // after it.
    int id = 0;
    const auto add = [&](const char* type, const char* name, double value) {
      report.Add(Section::Battery, Sensor{type, name, hardware, id_prefix + std::to_string(id++), value});
    };

    const std::string status = ReadAttribute(folder / "status").value_or("");
    // Any other status, such as "Full", gives 0, and current and power are then reported as 0
    // whatever the files say.
    const double direction = status == "Charging" ? 1.0 : status == "Discharging" ? -1.0 : 0.0;

    // Batteries report either energy (µWh) or charge (µAh); charge becomes
    // energy at the design voltage.
    const auto voltage = Read(folder, "voltage_now", 1e-6);
    auto design_voltage = Read(folder, "voltage_min_design", 1e-6);
    if (!design_voltage) design_voltage = voltage;
    const auto energy = [&](const char* energy_file, const char* charge_file) -> std::optional<double> {
      if (auto value = Read(folder, energy_file, 1e-6)) return value;
      const auto charge = Read(folder, charge_file, 1e-6);
      // A charge of 4000000 µAh at 11.4 V becomes 4 Ah * 11.4 V = 45.6 Wh.
      if (charge && design_voltage) return *charge * *design_voltage;
      return std::nullopt;
    };
    const auto full = energy("energy_full", "charge_full");
    const auto design = energy("energy_full_design", "charge_full_design");
    const auto now = energy("energy_now", "charge_now");

    std::optional<double> level = Read(folder, "capacity", 1.0);
    // The driver's own percentage wins; the ratio is used only without it, and only when a full
    // capacity above 0 rules out a division by zero.
    if (!level && now && full && *full > 0) level = 100.0 * *now / *full;
    if (level) add("Level", "Charge Level", *level);
    // 40 Wh left of a 50 Wh design is 20 percent wear; a battery that holds more than its design
    // is clamped to 0.
    if (full && design && *design > 0) add("Level", "Wear Level", std::clamp(100.0 - 100.0 * *full / *design, 0.0, 100.0));
    if (voltage) add("Voltage", "Voltage", *voltage);

    // Drivers differ in the sign of current_now; the status gives the
    // direction.
    const auto current = Read(folder, "current_now", 1e-6);
    if (current) add("Current", "Charge/Discharge Current", std::fabs(*current) * direction);
    std::optional<double> power = Read(folder, "power_now", 1e-6);
    // The sign of this product does not matter, because the next line takes its size and applies
    // the direction.
    if (!power && current && voltage) power = *current * *voltage;
    if (power) add("Power", "Charge/Discharge Rate", std::fabs(*power) * direction);

    if (full) add("Energy", "Full Charged Capacity", *full);
    if (design) add("Energy", "Design Energy", *design);
    if (now) add("Energy", "Remaining Energy", *now);
    // The file counts tenths of a degree: 312 is 31.2 °C.
    if (auto temperature = Read(folder, "temp", 0.1)) add("Temperature", "Temperature", *temperature);
    if (auto cycles = Read(folder, "cycle_count", 1.0)) add("Data", "Cycle Count", *cycles);
  }
}

}  // namespace brenmoor::sensor_service
