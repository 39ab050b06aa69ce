#include "LHMService/sensor-service/cpu_topology.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "LHMService/sensor-service/sysfs_files.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::ReadFile;
using platform::proc_text::Trim;

namespace {

std::vector<int> OnlineCpus(const std::filesystem::path& root) {
  std::vector<int> cpus;
  for (const auto& folder : ListNumbered(UnderRoot(root, "/sys/devices/system/cpu"), "cpu")) {
    // cpu0 often has no "online" file: it cannot be taken offline.
    if (ReadInteger(folder / "online").value_or(1) == 0) continue;
    cpus.push_back(*NumberBetween(folder.filename().string(), "cpu", ""));
  }
  if (!cpus.empty()) return cpus;
  std::istringstream stat(ReadFile(UnderRoot(root, "/proc/stat")).value_or(""));
  for (std::string line; std::getline(stat, line);) {
    const auto number = NumberBetween(line.substr(0, line.find(' ')), "cpu", "");
    if (number) cpus.push_back(*number);
  }
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

}  // namespace

std::vector<CpuCore> ReadCpuCores(const std::filesystem::path& root) {
  const std::vector<int> cpus = OnlineCpus(root);
  const auto cpu_folder = UnderRoot(root, "/sys/devices/system/cpu");
  std::map<std::pair<int, int>, std::vector<int>> by_core;
  bool complete = true;
  for (const int cpu : cpus) {
    const auto topology = cpu_folder / ("cpu" + std::to_string(cpu)) / "topology";
    const auto package = ReadInteger(topology / "physical_package_id");
    const auto core = ReadInteger(topology / "core_id");
    if (!package || !core) {
      complete = false;
      break;
    }
    by_core[{static_cast<int>(*package), static_cast<int>(*core)}].push_back(cpu);
  }
  std::vector<CpuCore> cores;
  if (!complete) {
    for (const int cpu : cpus) cores.push_back(CpuCore{0, cpu, {cpu}});
    return cores;
  }
  for (auto& [key, members] : by_core) cores.push_back(CpuCore{key.first, key.second, std::move(members)});
  return cores;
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
    if (key == "model name") return value;
    // Other architectures name the processor under other keys.
    if (fallback.empty() && (key == "Hardware" || key == "cpu model" || key == "cpu")) fallback = value;
  }
  return fallback.empty() ? "CPU" : fallback;
}

}  // namespace brenmoor::sensor_service
