/*
 * Folds a flat list of sensor readings into one battery record per hardware name, then derives
 * health and status from the collected fields. The derivation waits until the whole list has been
 * read, because it combines values that arrive as separate readings. When two readings fill the
 * same field of a battery, the later one wins.
 */
#include "Core/hardware-monitoring/motherboard/battery_status.h"

#include <map>
#include <sstream>
#include <string>

#include "Core/hardware-monitoring/motherboard/board_readings.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::vector<BatteryStatusInfo> BuildBatteryStatus(const std::vector<LHMSensorData>& readings) {
  std::map<std::string, BatteryStatusInfo> batteries;
  for (const auto& reading : readings) {
    // try_emplace creates the record on the first reading of a name and finds it again afterwards.
    // The ordered map also gives the result its name order.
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
      if (Contains(reading.name, "Cycle")) battery.charge_cycles = TruncateReading(reading.value);
    }
    std::ostringstream line;
    line << "[Battery] " << reading.hardware << " - " << reading.type << ": " << reading.name << " = "
         << reading.value;
    BRENMOOR_LOG(Sensors, Debug, line.str());
  }
  std::vector<BatteryStatusInfo> result;
  for (auto& [hardware, battery] : batteries) {
    // The limits belong to the worse grade: a wear of 19.9 is "Good", 20 is "Fair" and 40 is
    // "Poor".
    battery.health = battery.wear_level_percent < 20 ? "Good" : battery.wear_level_percent < 40 ? "Fair" : "Poor";
    // The sign of the power decides first and the charge level counts only without a flow: 97
    // percent at -5 W is "Discharging", 97 percent at 0 W is "Full".
    if (battery.power_watts > 0) {
      battery.status = "Charging";
    } else if (battery.power_watts < 0) {
      battery.status = "Discharging";
    } else if (battery.charge_percent >= 95) {
      battery.status = "Full";
    } else {
      battery.status = "Idle";
    }
    result.push_back(battery);
  }
  return result;
}

}  // namespace brenmoor::hardware
