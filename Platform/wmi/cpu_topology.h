#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/proc_text/cpu_topology.h"
#include "Platform/wmi/wmi.h"

namespace brenmoor::platform::wmi_detail {

// One online logical processor.
struct LogicalCpu {
  int id = 0;
  int package = 0;
  const std::map<std::string, std::string>* info = nullptr;  // its /proc/cpuinfo block

  std::optional<std::string> Info(const std::string& key) const;
};

// The online processors with their package and core as the shared topology
// reader gives them, each with its /proc/cpuinfo block.
struct CpuTopology {
  // The processors point into `cpuinfo`: moving keeps them valid, copying
  // would not.
  CpuTopology() = default;
  CpuTopology(CpuTopology&&) = default;
  CpuTopology& operator=(CpuTopology&&) = default;
  CpuTopology(const CpuTopology&) = delete;
  CpuTopology& operator=(const CpuTopology&) = delete;

  std::vector<std::map<std::string, std::string>> cpuinfo;
  std::vector<LogicalCpu> cpus;
  std::vector<proc_text::PhysicalCore> cores;

  // Processors grouped by package, packages in ascending order.
  std::map<int, std::vector<const LogicalCpu*>> ByPackage() const;
  // Physical cores of a package; empty for a package without processors.
  std::optional<unsigned> CoresInPackage(int package) const;
};

CpuTopology ReadCpuTopology(const WmiRoots& roots);

}  // namespace brenmoor::platform::wmi_detail
