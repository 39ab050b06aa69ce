/*
 * Averages the current frequencies of a physical core's logical processors into one clock reading.
 * The constructor lays out the file paths per core, and Collect walks them through Read, which
 * consults and updates the record of missing paths.
 */
#include "LHMService/sensor-service/cpufreq_source.h"

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::ReadAttributeInteger;

CpufreqSource::CpufreqSource(std::filesystem::path root)
    : cpu_name_(ReadCpuName(root)) {
  const auto cpu_folder = UnderRoot(root, "/sys/devices/system/cpu");
  for (const CpuCore& core : ReadCpuCores(root)) {
    std::vector<ClockFiles>& files = clock_files_.emplace_back();
    for (const int cpu : core.cpus) {
      const auto cpufreq = cpu_folder / ("cpu" + std::to_string(cpu)) / "cpufreq";
      files.push_back({cpufreq / "scaling_cur_freq", cpufreq / "cpuinfo_cur_freq"});
    }
  }
}

std::optional<long long> CpufreqSource::Read(const std::filesystem::path& path) {
  if (missing_.Skip(path)) return std::nullopt;
  auto value = ReadAttributeInteger(path);
  missing_.Record(path, value.has_value());
  return value;
}

void CpufreqSource::Collect(SensorReport& report) {
  for (std::size_t i = 0; i < clock_files_.size(); ++i) {
    double sum_khz = 0;
    int count = 0;
    for (const ClockFiles& files : clock_files_[i]) {
      auto khz = Read(files.scaling);
      if (!khz) khz = Read(files.hardware);
      if (!khz || *khz <= 0) continue;
      sum_khz += static_cast<double>(*khz);
      ++count;
    }
    // A core without a usable clock is left out, but the cores after it keep their numbers.
    if (count == 0) continue;
    // The files give kHz: two processors at 3000000 and 4000000 sum to 7000000, and 7000000 / 2 /
    // 1000 gives 3500 MHz.
    report.Add(Section::Cpu, Sensor{"Clock", "CPU Core #" + std::to_string(i + 1), cpu_name_,
                                    "/cpu/0/clock/" + std::to_string(i + 1), sum_khz / count / 1000.0});
  }
}

}  // namespace brenmoor::sensor_service
