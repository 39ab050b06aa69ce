#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LHMService/sensor-service/cpu_topology.h"
#include "LHMService/sensor-service/sensor_reading.h"
#include "Platform/proc_text/missing_paths.h"

namespace brenmoor::sensor_service {

// cpufreq: the current clock of each physical core ("CPU Core #n", MHz), the
// mean of its logical processors' scaling_cur_freq. A machine without a
// cpufreq driver has none of these files: they are tried again only now and
// then, not for every processor on every sample.
class CpufreqSource final : public SensorSource {
 public:
  explicit CpufreqSource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

 private:
  std::optional<long long> Read(const std::filesystem::path& path);

  // The two clock files of one logical processor, the first preferred.
  struct ClockFiles {
    std::filesystem::path scaling;
    std::filesystem::path hardware;
  };

  std::string cpu_name_;
  // Per core, its processors' files: the paths are made once, not on every
  // sample.
  std::vector<std::vector<ClockFiles>> clock_files_;
  platform::proc_text::MissingPaths missing_;
};

}  // namespace brenmoor::sensor_service
