#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// The one reader of the processor topology: which logical processors are
// online and on which physical core of which package each sits. The
// counters, the management classes and the sensor service all count and
// number cores through it, so "CPU Core #n" means the same core everywhere.

namespace brenmoor::platform::proc_text {

struct LogicalProcessor {
  int id = 0;
  int package = 0;             // 0 when neither sysfs nor cpuinfo says
  std::optional<int> core_id;  // the core's id within its package; empty when unknown
};

struct PhysicalCore {
  int package = 0;
  int core_id = 0;
  std::vector<int> cpus;  // its logical processors, ascending
};

struct CpuTopology {
  // The online logical processors, ascending.
  std::vector<LogicalProcessor> processors;

  // The physical cores in (package, core id) order. When the core of any
  // processor is unknown, every logical processor counts as a core of its
  // own (its package, core id = its number): a guess at SMT siblings would
  // pair the wrong processors.
  std::vector<PhysicalCore> Cores() const;
};

// Reads the topology below `sys_root` ("/sys") and `proc_root` ("/proc").
// Online processors: devices/system/cpu/online, else the cpuN folders whose
// "online" is not 0, else the cpuN lines of /proc/stat, else the processors
// of /proc/cpuinfo. Package and core of each: its topology folder
// (physical_package_id, core_id), else its cpuinfo block ("physical id",
// "core id").
CpuTopology ReadCpuTopology(const std::filesystem::path& sys_root, const std::filesystem::path& proc_root);

// The topology below the two roots as ReadCpuTopology gives it, read once
// per process and pair of roots and then kept: processors, packages and
// cores do not change while the service runs, and readers that ask for them
// on every sample would otherwise open two files per processor each time.
std::shared_ptr<const CpuTopology> StaticCpuTopology(const std::filesystem::path& sys_root,
                                                     const std::filesystem::path& proc_root);

}  // namespace brenmoor::platform::proc_text
