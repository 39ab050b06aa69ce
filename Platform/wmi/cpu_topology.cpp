/*
 * Joins two views of the processors: the shared topology reader decides which ones exist and their
 * packages, and /proc/cpuinfo adds the descriptive fields. ReadCpuTopology indexes the cpuinfo
 * blocks by processor number and links each processor to its block by pointer. The lookups then
 * work on that result without reading files again.
 */
#include "Platform/wmi/cpu_topology.h"

#include <algorithm>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseUnsigned;
using proc_text::ReadCpuinfoBlocks;

std::optional<std::string> LogicalCpu::Info(const std::string& key) const {
  // A processor without a block, a missing key and an empty value all give the same empty answer.
  if (info == nullptr) return std::nullopt;
  auto found = info->find(key);
  if (found == info->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::map<int, std::vector<const LogicalCpu*>> CpuTopology::ByPackage() const {
  std::map<int, std::vector<const LogicalCpu*>> packages;
  // The pointers lead into `cpus`, so the result must not outlive this object or a change to that
  // vector.
  for (const auto& cpu : cpus) packages[cpu.package].push_back(&cpu);
  return packages;
}

std::optional<unsigned> CpuTopology::CoresInPackage(int package) const {
  const auto count = std::count_if(cores.begin(), cores.end(),
                                   [package](const proc_text::PhysicalCore& core) { return core.package == package; });
  if (count == 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

CpuTopology ReadCpuTopology(const WmiRoots& roots) {
  CpuTopology topology;
  topology.cpuinfo = ReadCpuinfoBlocks(roots.proc / "cpuinfo");
  std::map<int, const std::map<std::string, std::string>*> blocks;
  // Bind by reference: the addresses stored here must be those of the elements in
  // `topology.cpuinfo`, which must not grow afterwards.
  for (const auto& block : topology.cpuinfo) {
    auto number = block.find("processor");
    // A block without a processor number cannot be matched to a processor.
    if (number == block.end()) continue;
    if (auto id = ParseUnsigned(number->second)) blocks[static_cast<int>(*id)] = &block;
  }
  const auto shared = proc_text::StaticCpuTopology(roots.sys, roots.proc);
  for (const auto& processor : shared->processors) {
    LogicalCpu cpu;
    cpu.id = processor.id;
    cpu.package = processor.package;
    auto block = blocks.find(processor.id);
    if (block != blocks.end()) cpu.info = block->second;
    topology.cpus.push_back(cpu);
  }
  topology.cores = shared->Cores();
  return topology;
}

}  // namespace brenmoor::platform::wmi_detail
