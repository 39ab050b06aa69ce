#pragma once

#include <filesystem>
#include <string>

#include "LHMService/sensor-service/sensor_reading.h"
#include "LHMService/sensor-service/static_attributes.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

// /sys/class/thermal: every thermal zone as a MOTHERBOARD temperature named
// "Thermal Zone <n> (<type>)". The processor's own zone (x86_pkg_temp,
// cpu-thermal) goes to the CPU section as "CPU Package" instead, but only
// when `report_cpu_zones` is set, that is when no processor chip of hwmon
// gives the package temperature already; otherwise it is left out.
class ThermalZoneSource final : public SensorSource {
 public:
  ThermalZoneSource(std::filesystem::path root, bool report_cpu_zones);

  void Collect(SensorReport& report) override;

 private:
  std::filesystem::path root_;
  bool report_cpu_zones_;
  std::string cpu_name_;
  std::string board_name_;
  platform::proc_text::HeldClassFolder zone_folder_;
  StaticAttributes statics_;  // the zones' types
};

}  // namespace brenmoor::sensor_service
