#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The processor as the per-core sensors number it: "CPU Core #n" is the n-th
// physical core in (package, core id) order, the same order in which the
// temperature, load and clock sources count.

namespace brenmoor::sensor_service {

struct CpuCore {
  int package = 0;
  int core_id = 0;
  std::vector<int> cpus;  // logical processors (cpuN) of this core
};

// The online physical cores, in (package, core id) order. When any online
// processor has no topology files (some virtual machines, old kernels),
// every logical processor counts as a core of its own. With no processor
// folders at all, the processors of /proc/stat are used.
std::vector<CpuCore> ReadCpuCores(const std::filesystem::path& root);

// The processor's brand text from /proc/cpuinfo; "CPU" when none is given.
std::string ReadCpuName(const std::filesystem::path& root);

}  // namespace brenmoor::sensor_service
