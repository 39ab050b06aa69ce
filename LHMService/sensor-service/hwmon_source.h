#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "LHMService/sensor-service/hwmon_chip.h"
#include "LHMService/sensor-service/sensor_reading.h"
#include "LHMService/sensor-service/static_attributes.h"

namespace brenmoor::sensor_service {

// /sys/class/hwmon: the processor's temperature chip (coretemp, k10temp,
// zenpower) into the CPU section, every other chip (Super I/O, embedded
// controllers, laptop platform drivers) into the MOTHERBOARD section. Chips
// that another source reports are skipped: drives (nvme, drivetemp),
// graphics cards, thermal zones and power supplies, which the kernel also
// mirrors as hwmon chips.
class HwmonSource final : public SensorSource {
 public:
  explicit HwmonSource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

  // Whether a processor temperature chip is present. Without one, the
  // processor's thermal zone stands in for the package temperature.
  bool HasCpuChip() const;

 private:
  void CollectCpu(const std::vector<HwmonChip>& chips, SensorReport& report);
  void CollectBoard(std::vector<HwmonChip> chips, SensorReport& report);

  std::filesystem::path root_;
  std::string cpu_name_;
  std::string board_name_;
  platform::proc_text::HeldClassFolder chip_folder_;
  StaticAttributes statics_;  // chip names, labels, thermal zone types
};

}  // namespace brenmoor::sensor_service
