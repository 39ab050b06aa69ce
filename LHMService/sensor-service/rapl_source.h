#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LHMService/sensor-service/sensor_reading.h"

namespace brenmoor::sensor_service {

// /sys/class/powercap/intel-rapl:*: the processor's power in watts, from the
// growth of each zone's energy counter over the interval since the previous
// sample: "CPU Package" (package-N), "CPU Cores" (core), "CPU Graphics"
// (uncore) and "CPU Memory" (dram). The counters are readable by root only
// on current kernels; unreadable zones are left out. Until a zone has two
// samples at least kMinRateInterval apart, the CPU section is initializing.
class RaplSource final : public SensorSource {
 public:
  RaplSource(std::filesystem::path root, Clock clock);

  void Collect(SensorReport& report) override;

 private:
  struct Zone {
    std::filesystem::path folder;
    std::string name;  // the sensor name
    bool package = false;
    unsigned long long previous_energy = 0;  // µJ
    std::chrono::steady_clock::time_point previous_time{};
    bool sampled = false;
    std::optional<double> watts;
  };

  // Takes one reading of the zone's counter; false when it cannot be read.
  bool Sample(Zone& zone, std::chrono::steady_clock::time_point now);

  std::filesystem::path root_;
  Clock clock_;
  std::string cpu_name_;
  std::vector<Zone> zones_;  // sub-zones first, packages last
};

}  // namespace brenmoor::sensor_service
