/*
 * Works out which logical processors are online and which package and core each belongs to, from
 * sysfs first and /proc as the fallback. ReadCpuTopology tries four sources for the online list
 * and takes the first that yields a processor, then fills in package and core one processor at a
 * time. Cores groups that result by physical core, and StaticCpuTopology keeps one shared,
 * constant copy per pair of roots.
 */
#include "Platform/proc_text/cpu_topology.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::proc_text {
namespace {

namespace fs = std::filesystem;

std::vector<int> OnlineFromFolders(const fs::path& cpu_root) {
  std::vector<int> cpus;
  for (const auto& folder : ListNumbered(cpu_root, "cpu")) {
    // cpu0 often has no "online" file: it cannot be taken offline.
    if (ReadAttributeInteger(folder / "online").value_or(1) == 0) continue;
    cpus.push_back(*NumberBetween(folder.filename().string(), "cpu", ""));
  }
  return cpus;
}

// The first word of each line is tested for a processor number; the set drops duplicates and
// returns the numbers in ascending order. The views point into `stat`, which must outlive the
// loop.
std::vector<int> OnlineFromStat(const fs::path& proc_root) {
  std::set<int> cpus;
  std::string_view text;
  const std::string stat = ReadFile(proc_root / "stat").value_or("");
  text = stat;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (const auto number = NumberBetween(line.substr(0, line.find(' ')), "cpu", "")) cpus.insert(*number);
  }
  return {cpus.begin(), cpus.end()};
}

// The limit keeps the cast within int and treats absurd ids as unknown: 4294967295 becomes empty,
// so the caller goes on to its next source.
std::optional<int> SmallNumber(const std::optional<std::uint64_t>& number) {
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

std::optional<int> CpuinfoNumber(const CpuinfoBlock* block, const char* key) {
  if (block == nullptr) return std::nullopt;
  const auto found = block->find(key);
  if (found == block->end()) return std::nullopt;
  return SmallNumber(ParseUnsigned(found->second));
}

}  // namespace

std::vector<PhysicalCore> CpuTopology::Cores() const {
  std::vector<PhysicalCore> cores;
  const bool known = std::all_of(processors.begin(), processors.end(),
                                 [](const LogicalProcessor& cpu) { return cpu.core_id.has_value(); });
  if (!known) {
    for (const auto& cpu : processors) cores.push_back(PhysicalCore{cpu.package, cpu.id, {cpu.id}});
    return cores;
  }
  std::map<std::pair<int, int>, std::vector<int>> by_core;
  // Core ids are unique just within a package, so the key needs both. Processors 0 to 3 of package
  // 0 with core ids 0, 1, 0, 1 give core 0 with {0, 2} and core 1 with {1, 3}.
  for (const auto& cpu : processors) by_core[{cpu.package, *cpu.core_id}].push_back(cpu.id);
  for (auto& [key, cpus] : by_core) cores.push_back(PhysicalCore{key.first, key.second, std::move(cpus)});
  return cores;
}

CpuTopology ReadCpuTopology(const fs::path& sys_root, const fs::path& proc_root) {
  const std::vector<CpuinfoBlock> cpuinfo = ReadCpuinfoBlocks(proc_root / "cpuinfo");
  // The map points into `cpuinfo`, which must stay unchanged while the map is in use. Blocks
  // without a usable processor number are left out, and the first of two with the same number
  // wins.
  std::map<int, const CpuinfoBlock*> blocks;
  for (const auto& block : cpuinfo) {
    if (const auto id = CpuinfoNumber(&block, "processor")) blocks.emplace(*id, &block);
  }

  const fs::path cpu_root = sys_root / "devices" / "system" / "cpu";
  std::vector<int> online =
      ParseCpuList(ReadTrimmedFile(cpu_root / "online").value_or("")).value_or(std::vector<int>{});
  if (online.empty()) online = OnlineFromFolders(cpu_root);
  if (online.empty()) online = OnlineFromStat(proc_root);
  if (online.empty()) {
    for (const auto& [id, block] : blocks) online.push_back(id);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: 2, 0, 1, 2 ends
  // as 0, 1, 2.
  std::sort(online.begin(), online.end());
  online.erase(std::unique(online.begin(), online.end()), online.end());

  CpuTopology topology;
  for (const int id : online) {
    LogicalProcessor cpu;
    cpu.id = id;
    const auto found = blocks.find(id);
    const CpuinfoBlock* block = found == blocks.end() ? nullptr : found->second;
    const fs::path folder = cpu_root / ("cpu" + std::to_string(id)) / "topology";
    auto package = SmallNumber(ReadNumberFile(folder / "physical_package_id"));
    if (!package) package = CpuinfoNumber(block, "physical id");
    cpu.package = package.value_or(0);
    cpu.core_id = SmallNumber(ReadNumberFile(folder / "core_id"));
    // Unlike the package, a core id missing from both sources stays empty rather than 0, which
    // would merge unrelated processors into one core.
    if (!cpu.core_id) cpu.core_id = CpuinfoNumber(block, "core id");
    topology.processors.push_back(cpu);
  }
  return topology;
}

std::shared_ptr<const CpuTopology> StaticCpuTopology(const fs::path& sys_root, const fs::path& proc_root) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const CpuTopology>> read;
  std::lock_guard guard(lock);
  auto& topology = read[{sys_root.native(), proc_root.native()}];
  // The slot is null only before the first successful read, which happens under the lock so that
  // it is done once. A topology without processors is kept as well.
  if (!topology) topology = std::make_shared<const CpuTopology>(ReadCpuTopology(sys_root, proc_root));
  return topology;
}

}  // namespace brenmoor::platform::proc_text
