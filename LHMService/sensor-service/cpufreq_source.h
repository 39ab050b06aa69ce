#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "LHMService/sensor-service/cpu_topology.h"
#include "LHMService/sensor-service/sensor_reading.h"

namespace brenmoor::sensor_service {

// cpufreq: the current clock of each physical core ("CPU Core #n", MHz), the
// mean of its logical processors' scaling_cur_freq.
class CpufreqSource final : public SensorSource {
 public:
  explicit CpufreqSource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

 private:
  std::filesystem::path root_;
  std::vector<CpuCore> cores_;
  std::string cpu_name_;
};

}  // namespace brenmoor::sensor_service
