#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LHMService/sensor-service/cpu_topology.h"
#include "LHMService/sensor-service/sensor_reading.h"

namespace brenmoor::sensor_service {

// /proc/stat: the load of each physical core ("CPU Core #n", the busy share
// of its logical processors together) and of the whole processor ("CPU
// Total"), in percent over the interval since the previous sample. Until two
// samples at least kMinRateInterval apart exist, the CPU section is
// initializing; between rounds closer than that the last loads are repeated.
class CpuLoadSource final : public SensorSource {
 public:
  CpuLoadSource(std::filesystem::path root, Clock clock);

  void Collect(SensorReport& report) override;

 private:
  struct Times {
    unsigned long long busy = 0;
    unsigned long long total = 0;
  };
  using Sample = std::map<std::string, Times>;  // "cpu", "cpu0", "cpu1", ...

  Sample ReadSample() const;
  void UpdateLoads(const Sample& current);

  std::filesystem::path root_;
  Clock clock_;
  std::vector<CpuCore> cores_;
  std::string cpu_name_;
  Sample previous_;
  std::chrono::steady_clock::time_point previous_time_{};
  std::map<int, double> core_loads_;  // by core position
  std::optional<double> total_load_;
};

}  // namespace brenmoor::sensor_service
