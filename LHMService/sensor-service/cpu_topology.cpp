/*
 * Reads the processor's physical cores and its brand text from the proc and sys trees below a
 * given root. Neither function keeps anything between calls, so a caller that needs the result
 * often should store it.
 */
#include "LHMService/sensor-service/cpu_topology.h"

#include <sstream>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::ReadFile;
using platform::proc_text::Trim;

std::vector<CpuCore> ReadCpuCores(const std::filesystem::path& root) {
  return platform::proc_text::ReadCpuTopology(UnderRoot(root, "/sys"), UnderRoot(root, "/proc")).Cores();
}

std::string ReadCpuName(const std::filesystem::path& root) {
  std::istringstream cpuinfo(ReadFile(UnderRoot(root, "/proc/cpuinfo")).value_or(""));
  std::string fallback;
  for (std::string line; std::getline(cpuinfo, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (value.empty()) continue;
    // The first non-empty model name ends the search and wins over a fallback found on an earlier
    // line.
    if (key == "model name") return value;
    // Other architectures name the processor under other keys.
    if (fallback.empty() && (key == "Hardware" || key == "cpu model" || key == "cpu")) fallback = value;
  }
  return fallback.empty() ? "CPU" : fallback;
}

}  // namespace brenmoor::sensor_service
