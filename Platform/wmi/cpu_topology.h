#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/wmi/wmi.h"

namespace brenmoor::platform::wmi_detail {

// One online logical processor.
struct LogicalCpu {
  int id = 0;
  int package = 0;
  std::string core_key;  // equal for the threads of one physical core; empty when unknown
  const std::map<std::string, std::string>* info = nullptr;  // its /proc/cpuinfo block

  std::optional<std::string> Info(const std::string& key) const;
};

// The online processors with their package and core, from
// /sys/devices/system/cpu, else from the fields of /proc/cpuinfo.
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

  // Processors grouped by package, packages in ascending order.
  std::map<int, std::vector<const LogicalCpu*>> ByPackage() const;
  // Physical cores of a package; empty when the topology does not say.
  std::optional<unsigned> CoresInPackage(int package) const;
};

CpuTopology ReadCpuTopology(const WmiRoots& roots);

}  // namespace brenmoor::platform::wmi_detail
