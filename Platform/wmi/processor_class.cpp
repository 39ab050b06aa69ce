/*
 * Builds one processor row for each physical package. ReadProcessorFacts gathers the topology and
 * the socket names, which a caller may keep and pass in through the context; QueryProcessors adds
 * what it reads anew on each call, the clocks from cpufreq and the cache sizes from sysfs. The
 * first logical CPU of a package speaks for the whole package in its name, maker and clocks, while
 * cache sizes are summed over all its CPUs.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "Platform/proc_text/missing_paths.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/wmi/cpu_topology.h"
#include "Platform/wmi/wmi_classes.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseUnsigned;
using proc_text::ProcessorIdentifier;
using proc_text::ReadNumberFile;
using proc_text::ReadTrimmedFile;

namespace {

// "32K" -> 32, "8M" -> 8192; kernel cache sizes are in these two forms.
std::optional<std::uint64_t> CacheSizeKb(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char unit = text.back();
  if (unit == 'K' || unit == 'M') {
    auto number = ParseUnsigned(std::string_view(text).substr(0, text.size() - 1));
    if (!number) return std::nullopt;
    return unit == 'M' ? *number * 1024 : *number;
  }
  // No unit letter means plain bytes: "32768" gives 32, and anything below 1024 gives 0.
  auto bytes = ParseUnsigned(text);
  if (!bytes) return std::nullopt;
  return *bytes / 1024;
}

// Sum of the distinct caches of `level` that the package's processors use.
std::optional<std::uint64_t> PackageCacheKb(const std::filesystem::path& cpu_root,
                                            const std::vector<const LogicalCpu*>& cpus, int level) {
  // Each CPU lists the caches it shares with others, so a cache is known by its type and the CPUs
  // sharing it. Four cores with two threads each and 512K of L2 per core give eight listings but
  // four distinct keys: 2048 KB, not 4096.
  std::set<std::tuple<std::string, std::string>> seen;
  std::uint64_t total = 0;
  bool any = false;
  for (const LogicalCpu* cpu : cpus) {
    std::error_code ec;
    const auto cache_root = cpu_root / ("cpu" + std::to_string(cpu->id)) / "cache";
    // With the error code, a cache folder that cannot be opened gives an empty loop instead of an
    // exception, and this CPU adds nothing.
    for (const auto& index : std::filesystem::directory_iterator(cache_root, ec)) {
      auto cache_level = ReadNumberFile(index.path() / "level");
      if (!cache_level || *cache_level != static_cast<std::uint64_t>(level)) continue;
      auto type = ReadTrimmedFile(index.path() / "type").value_or("");
      if (type == "Instruction") continue;
      // Without a sharing list the cache counts as this CPU's own; the made-up key differs for
      // each CPU.
      auto shared = ReadTrimmedFile(index.path() / "shared_cpu_list").value_or("cpu" + std::to_string(cpu->id));
      if (!seen.emplace(type, shared).second) continue;
      auto size = CacheSizeKb(ReadTrimmedFile(index.path() / "size").value_or(""));
      if (!size) continue;
      total += *size;
      any = true;
    }
  }
  // Tells "no size could be read" from a total of 0, so the row leaves the property out.
  if (!any) return std::nullopt;
  return total;
}

// cpufreq gives kHz; the division drops the rest, so 3599999 becomes 3599.
std::optional<std::uint64_t> FrequencyMhz(const std::filesystem::path& cpu_root, int cpu, const char* file,
                                         proc_text::MissingPaths& missing) {
  const std::filesystem::path path = cpu_root / ("cpu" + std::to_string(cpu)) / "cpufreq" / file;
  if (missing.Skip(path)) return std::nullopt;
  auto khz = ReadNumberFile(path);
  // A file that exists but gives no number is not recorded as missing, so only a path that is
  // really absent goes into the memo.
  missing.Record(path, khz.has_value() || std::filesystem::exists(path));
  if (!khz) return std::nullopt;
  return *khz / 1000;
}

}  // namespace

// Defined only here: other code holds it by pointer, and the shared_ptr made in ReadProcessorFacts
// already knows how to delete it.
struct ProcessorFacts {
  CpuTopology topology;
  std::vector<std::string> sockets;
};

std::shared_ptr<const ProcessorFacts> ReadProcessorFacts(const WmiRoots& roots) {
  auto facts = std::make_shared<ProcessorFacts>();
  facts->topology = ReadCpuTopology(roots);
  facts->sockets = ReadSocketDesignations(roots);
  return facts;
}

std::vector<WmiRow> QueryProcessors(const ClassContext& context) {
  std::shared_ptr<const ProcessorFacts> read_now;
  const ProcessorFacts* facts = context.processor_facts;
  // `read_now` owns facts read for this call alone and must outlive `facts`, which only borrows
  // them.
  if (facts == nullptr) facts = (read_now = ReadProcessorFacts(context.roots)).get();
  const CpuTopology& topology = facts->topology;
  const auto cpu_root = context.roots.sys / "devices" / "system" / "cpu";
  const std::vector<std::string>& sockets = facts->sockets;
  // The clock in /proc/cpuinfo moves; read afresh when cpufreq has no clock.
  std::optional<CpuTopology> fresh_cpuinfo;
  std::vector<WmiRow> rows;
  int index = 0;
  for (const auto& [package, cpus] : topology.ByPackage()) {
    WmiRow row;
    // The n-th package takes the n-th socket name; packages beyond the list get none.
    if (static_cast<size_t>(index) < sockets.size()) row.Set("SocketDesignation", sockets[index]);
    row.Set("DeviceID", "CPU" + std::to_string(index++));
    const LogicalCpu& first = *cpus.front();
    if (auto name = first.Info("model name")) row.Set("Name", *name);
    if (auto vendor = first.Info("vendor_id")) row.Set("Manufacturer", *vendor);
    if (first.info != nullptr) {
      if (auto identifier = ProcessorIdentifier(*first.info)) {
        row.Set("Description", *identifier);
        row.Set("Caption", *identifier);
      }
    }
    if (auto cores = topology.CoresInPackage(package)) row.Set("NumberOfCores", std::uint64_t{*cores});
    row.Set("NumberOfLogicalProcessors", static_cast<std::uint64_t>(cpus.size()));

    auto current = FrequencyMhz(cpu_root, first.id, "scaling_cur_freq", context.Missing());
    // Facts read during this call are fresh already, so only facts handed in need a second read.
    // It happens at most once per query, and all packages share it.
    if (!current && context.processor_facts != nullptr && !fresh_cpuinfo) {
      fresh_cpuinfo = ReadCpuTopology(context.roots);
    }
    const LogicalCpu* clock_source = &first;
    if (!current && fresh_cpuinfo) {
      // Matched by id, not by position, since the set of CPUs may have changed. If the id is gone,
      // the clock from the kept facts is used.
      for (const LogicalCpu& cpu : fresh_cpuinfo->cpus) {
        if (cpu.id == first.id) clock_source = &cpu;
      }
    }
    if (!current) {
      if (auto mhz = clock_source->Info("cpu MHz")) {
        char* end = nullptr;
        double value = std::strtod(mhz->c_str(), &end);
        // Rounded, unlike the cpufreq figure: "2399.6" gives 2400. Text that is no number, or a
        // value of 0 or less, leaves the clock unset.
        if (end != mhz->c_str() && value > 0) current = static_cast<std::uint64_t>(std::lround(value));
      }
    }
    if (current) row.Set("CurrentClockSpeed", *current);
    if (auto max = FrequencyMhz(cpu_root, first.id, "cpuinfo_max_freq", context.Missing())) row.Set("MaxClockSpeed", *max);
    if (auto l2 = PackageCacheKb(cpu_root, cpus, 2)) row.Set("L2CacheSize", *l2);
    if (auto l3 = PackageCacheKb(cpu_root, cpus, 3)) row.Set("L3CacheSize", *l3);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brenmoor::platform::wmi_detail
