#pragma once

#include <cstddef>
#include <vector>

#include "Core/hardware-monitoring/records/network_info.h"
#include "Core/hardware-monitoring/records/process_info.h"

// Stand-ins for the process monitor and the network-adapter monitor, which
// have no Linux implementation yet. They have the interfaces the hardware
// monitor calls and always answer empty views, so that the monitor and its
// callers run unchanged meanwhile: nothing is null, nothing logs an error
// each cycle. The real monitors replace this header; the records they hand
// out live in records/.

namespace brenmoor::hardware {

class ProcessMonitor {
 public:
  bool Initialize() { return true; }
  void Update() {}
  void Shutdown() {}

  std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const { return {}; }
};

class NetworkMonitor {
 public:
  bool Initialize() { return true; }
  void UpdateStatistics() {}
  std::vector<NetworkAdapterInfo> GetNetworkAdapters() const { return {}; }
};

}  // namespace brenmoor::hardware
