#pragma once

#include <filesystem>

#include "LHMService/sensor-service/sensor_reading.h"
#include "LHMService/sensor-service/static_attributes.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

// The temperatures of drives, from the hwmon chips of the nvme and
// drivetemp drivers, into the STORAGE section, on the hardware named after
// the drive's model as /sys/block reports it (the drive list matches drives
// by that model text). An NVMe drive's composite temperature is
// "Temperature" and comes after its other sensors ("Temperature #1", ...),
// since the readers keep the last temperature of a drive.
class StorageSource final : public SensorSource {
 public:
  explicit StorageSource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

 private:
  std::filesystem::path root_;
  platform::proc_text::HeldClassFolder chip_folder_;
  // Chip names, drive models and sensor labels, read once per device.
  StaticAttributes statics_;
};

}  // namespace brenmoor::sensor_service
