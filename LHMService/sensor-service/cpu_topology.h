#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/proc_text/cpu_topology.h"

// The processor as the per-core sensors number it: "CPU Core #n" is the n-th
// physical core in (package, core id) order, the same order in which the
// temperature, load and clock sources count, and the one the hardware
// monitor's per-core lists use.

namespace brenmoor::sensor_service {

using CpuCore = platform::proc_text::PhysicalCore;

// The online physical cores below `root` ("/" or a fixture tree), as the
// shared topology reader gives them.
std::vector<CpuCore> ReadCpuCores(const std::filesystem::path& root);

// The processor's brand text from /proc/cpuinfo; "CPU" when none is given.
std::string ReadCpuName(const std::filesystem::path& root);

}  // namespace brenmoor::sensor_service
