#pragma once

#include <filesystem>

#include "LHMService/sensor-service/sensor_reading.h"

namespace brenmoor::sensor_service {

// /proc/meminfo: physical memory ("Memory Used", "Memory Available" in GiB,
// "Memory" load in percent) and virtual memory, physical memory and swap
// together ("Virtual Memory Used", "Virtual Memory Available", "Virtual
// Memory"), all on the hardware "Generic Memory".
class MeminfoSource final : public SensorSource {
 public:
  explicit MeminfoSource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

 private:
  std::filesystem::path root_;
};

}  // namespace brenmoor::sensor_service
