#include "Platform/wmi/cpu_topology.h"

#include <set>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseCpuList;
using proc_text::ParseUnsigned;
using proc_text::ReadCpuinfoBlocks;
using proc_text::ReadNumberFile;
using proc_text::ReadTrimmedFile;

std::optional<std::string> LogicalCpu::Info(const std::string& key) const {
  if (info == nullptr) return std::nullopt;
  auto found = info->find(key);
  if (found == info->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::map<int, std::vector<const LogicalCpu*>> CpuTopology::ByPackage() const {
  std::map<int, std::vector<const LogicalCpu*>> packages;
  for (const auto& cpu : cpus) packages[cpu.package].push_back(&cpu);
  return packages;
}

std::optional<unsigned> CpuTopology::CoresInPackage(int package) const {
  std::set<std::string> cores;
  const LogicalCpu* first = nullptr;
  for (const auto& cpu : cpus) {
    if (cpu.package != package) continue;
    if (first == nullptr) first = &cpu;
    if (cpu.core_key.empty()) {
      cores.clear();
      break;
    }
    cores.insert(cpu.core_key);
  }
  if (!cores.empty()) return static_cast<unsigned>(cores.size());
  // Without a core id per processor, cpuinfo may still give the count.
  if (first != nullptr) {
    if (auto count = first->Info("cpu cores")) {
      if (auto number = ParseUnsigned(*count); number && *number > 0) return static_cast<unsigned>(*number);
    }
  }
  return std::nullopt;
}

CpuTopology ReadCpuTopology(const WmiRoots& roots) {
  CpuTopology topology;
  topology.cpuinfo = ReadCpuinfoBlocks(roots.proc / "cpuinfo");
  std::map<int, const std::map<std::string, std::string>*> blocks;
  for (const auto& block : topology.cpuinfo) {
    auto number = block.find("processor");
    if (number == block.end()) continue;
    if (auto id = ParseUnsigned(number->second)) blocks[static_cast<int>(*id)] = &block;
  }

  const auto cpu_root = roots.sys / "devices" / "system" / "cpu";
  std::vector<int> online =
      ParseCpuList(ReadTrimmedFile(cpu_root / "online").value_or("")).value_or(std::vector<int>{});
  if (online.empty()) {
    for (const auto& [id, block] : blocks) online.push_back(id);
  }

  for (int id : online) {
    LogicalCpu cpu;
    cpu.id = id;
    auto block = blocks.find(id);
    if (block != blocks.end()) cpu.info = block->second;
    const auto topology_dir = cpu_root / ("cpu" + std::to_string(id)) / "topology";
    if (auto package = ReadNumberFile(topology_dir / "physical_package_id")) {
      cpu.package = static_cast<int>(*package);
    } else if (auto physical = cpu.Info("physical id")) {
      cpu.package = static_cast<int>(ParseUnsigned(*physical).value_or(0));
    }
    auto siblings = ReadTrimmedFile(topology_dir / "core_cpus_list");
    if (!siblings) siblings = ReadTrimmedFile(topology_dir / "thread_siblings_list");
    if (siblings && !siblings->empty()) {
      cpu.core_key = std::to_string(cpu.package) + ":" + *siblings;
    } else if (auto core = cpu.Info("core id")) {
      cpu.core_key = std::to_string(cpu.package) + ":core " + *core;
    }
    topology.cpus.push_back(std::move(cpu));
  }
  return topology;
}

}  // namespace brenmoor::platform::wmi_detail
