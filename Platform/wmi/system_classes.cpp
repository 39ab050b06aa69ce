/*
 * Builds the operating-system row and the computer-system row from small files below the proc, sys
 * and etc roots. Facts that stay the same while the system runs come from ReadOperatingSystemFacts
 * and may be handed in through the context; memory figures are parsed from meminfo on each query.
 * A source that cannot be read leaves its property out, and a row with no property at all is not
 * returned.
 */
#include <algorithm>

#include "Platform/proc_text/collection_files.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/wmi/cpu_topology.h"
#include "Platform/wmi/wmi_classes.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseKeyNumbers;
using proc_text::ReadFile;
using proc_text::ReadOsRelease;
using proc_text::ReadTrimmedFile;

namespace {

// Keeps a figure that is absent apart from one that is 0.
std::optional<std::uint64_t> Figure(const std::map<std::string, std::uint64_t>& meminfo, const char* name) {
  auto found = meminfo.find(name);
  if (found == meminfo.end()) return std::nullopt;
  return found->second;
}

// What a program can still get without swapping; kernels before 3.14 lack
// MemAvailable, and free plus caches is the usual estimate there.
std::optional<std::uint64_t> AvailableKb(const std::map<std::string, std::uint64_t>& meminfo) {
  if (auto available = Figure(meminfo, "MemAvailable")) return available;
  auto free = Figure(meminfo, "MemFree");
  if (!free) return std::nullopt;
  // MemFree 1000, Buffers 200 and Cached 3000 give 4200. Absent Buffers or Cached count as 0, but
  // without MemFree there is no estimate.
  return *free + Figure(meminfo, "Buffers").value_or(0) + Figure(meminfo, "Cached").value_or(0);
}

}  // namespace

OperatingSystemFacts ReadOperatingSystemFacts(const WmiRoots& roots) {
  OperatingSystemFacts facts;
  auto os_release = ReadOsRelease(roots.etc / "os-release");
  // Built from the parent of `roots.etc`, so the second place to look stays below the same root:
  // /etc leads to /usr/lib/os-release.
  if (os_release.empty()) os_release = ReadOsRelease(roots.etc.parent_path() / "usr" / "lib" / "os-release");
  if (auto name = os_release.find("PRETTY_NAME"); name != os_release.end()) {
    facts.caption = name->second;
  } else if (auto plain = os_release.find("NAME"); plain != os_release.end()) {
    facts.caption = plain->second;
  }
  const auto kernel = roots.proc / "sys" / "kernel";
  facts.version = ReadTrimmedFile(kernel / "osrelease");
  if (auto arch = ReadTrimmedFile(kernel / "arch"); arch && !arch->empty()) {
    // Judged by the name alone: "x86_64" and "aarch64" contain 64, "armv7l" does not.
    facts.architecture = arch->find("64") != std::string::npos ? "64-bit" : "32-bit";
  }
  return facts;
}

std::vector<WmiRow> QueryOperatingSystem(const ClassContext& context) {
  WmiRow row;
  std::optional<OperatingSystemFacts> read_now;
  const OperatingSystemFacts* facts = context.operating_system;
  // `emplace` returns a reference into `read_now`, which lives until the function returns.
  if (facts == nullptr) facts = &read_now.emplace(ReadOperatingSystemFacts(context.roots));
  if (facts->caption) row.Set("Caption", *facts->caption);
  if (facts->version) row.Set("Version", *facts->version);
  // The context's function may answer with a name it has kept for a while; without one the file is
  // read directly.
  const auto host = context.host_name ? context.host_name()
                                      : ReadTrimmedFile(context.roots.proc / "sys" / "kernel" / "hostname");
  if (host) row.Set("CSName", *host);
  if (facts->architecture) row.Set("OSArchitecture", *facts->architecture);

  // Sizes in KB as the class gives them. Virtual memory is what the system
  // can commit: physical memory plus swap, less what is committed already.
  // The figures of one telemetry collection come from the one copy of
  // meminfo that the counters read too.
  constexpr std::string_view kKeys[] = {"MemTotal", "MemAvailable", "MemFree", "Buffers", "Cached", "SwapTotal",
                                        "Committed_AS"};
  const auto meminfo = ParseKeyNumbers(proc_text::ReadCollected(context.roots.proc / "meminfo").value_or(""), kKeys);
  auto total = Figure(meminfo, "MemTotal");
  // The other sizes are capped by or added to MemTotal, so without it no memory property is set.
  if (total) {
    row.Set("TotalVisibleMemorySize", *total);
    if (auto available = AvailableKb(meminfo)) row.Set("FreePhysicalMemory", std::min(*available, *total));
    const std::uint64_t virtual_total = *total + Figure(meminfo, "SwapTotal").value_or(0);
    row.Set("TotalVirtualMemorySize", virtual_total);
    if (auto committed = Figure(meminfo, "Committed_AS")) {
      // Linux may commit more than it has, and the unsigned difference would wrap. With 8000 of
      // memory and 2000 of swap, 7000 committed leaves 3000, and 12000 committed gives 0.
      row.Set("FreeVirtualMemory", virtual_total > *committed ? virtual_total - *committed : std::uint64_t{0});
    }
  }
  if (row.properties().empty()) return {};
  return {std::move(row)};
}

std::vector<WmiRow> QueryComputerSystem(const ClassContext& context) {
  WmiRow row;
  // LinuxWmi keeps this row for the life of the process, so the name here is the one at the first
  // query, while CSName follows a later change.
  if (auto host = ReadTrimmedFile(context.roots.proc / "sys" / "kernel" / "hostname")) row.Set("Name", *host);
  const auto dmi = context.roots.sys / "class" / "dmi" / "id";
  // An empty firmware text counts as absent, so the property is left out rather than set to
  // nothing.
  if (auto vendor = ReadTrimmedFile(dmi / "sys_vendor"); vendor && !vendor->empty()) row.Set("Manufacturer", *vendor);
  if (auto product = ReadTrimmedFile(dmi / "product_name"); product && !product->empty()) row.Set("Model", *product);
  const auto meminfo = ParseKeyNumbers(ReadFile(context.roots.proc / "meminfo").value_or(""));
  // This property is in bytes, unlike the KB sizes of the operating-system row: 16384 KB becomes
  // 16777216.
  if (auto total = Figure(meminfo, "MemTotal")) row.Set("TotalPhysicalMemory", *total * 1024);
  const CpuTopology topology = ReadCpuTopology(context.roots);
  // With no CPU found the counts are left out instead of reported as 0.
  if (!topology.cpus.empty()) {
    row.Set("NumberOfProcessors", static_cast<std::uint64_t>(topology.ByPackage().size()));
    row.Set("NumberOfLogicalProcessors", static_cast<std::uint64_t>(topology.cpus.size()));
  }
  if (row.properties().empty()) return {};
  return {std::move(row)};
}

}  // namespace brenmoor::platform::wmi_detail
