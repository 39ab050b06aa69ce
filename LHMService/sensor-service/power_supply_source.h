#pragma once

#include <filesystem>

#include "LHMService/sensor-service/sensor_reading.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

// /sys/class/power_supply: each system battery into the BATTERY section, on
// the hardware named after the battery's model (or its folder, "BAT0"):
// "Charge Level" and "Wear Level" (Level, %), "Voltage" (V),
// "Charge/Discharge Current" (A), "Charge/Discharge Rate" (Power, W),
// "Full Charged Capacity", "Design Energy", "Remaining Energy" (Energy, Wh),
// "Temperature" (°C) and "Cycle Count" (Data). Current and rate are positive
// while charging, negative while discharging and 0 otherwise. Batteries of
// devices (mice, keyboards) and absent batteries are left out.
class PowerSupplySource final : public SensorSource {
 public:
  explicit PowerSupplySource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

 private:
  std::filesystem::path root_;
  platform::proc_text::HeldClassFolder supply_folder_;
};

}  // namespace brenmoor::sensor_service
