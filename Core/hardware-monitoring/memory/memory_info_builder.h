#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/pdh/pdh_monitor.h"
#include "Core/hardware-monitoring/records/memory_info.h"
#include "LHMService/integration/sensor_data.h"
#include "Platform/wmi/wmi.h"

// The memory record's steps on plain values: the system's memory status,
// the module summary detected once at start, the memory counters and the
// sensor service's memory load. GetMemoryInfoFromMonitor
// (memory_info_from_monitor.h) reads the sources and runs these in order.

namespace brenmoor::hardware {

// Physical memory and commit (physical memory plus swap) in bytes.
struct SystemMemoryStatus {
  std::uint64_t total_physical_bytes = 0;
  std::uint64_t available_physical_bytes = 0;
  std::uint64_t commit_limit_bytes = 0;
  std::uint64_t commit_available_bytes = 0;
};

// The module summary the monitor keeps from its one detection at start.
struct CachedMemorySummary {
  std::vector<MemoryModuleInfo> modules;
  std::int32_t module_count = 0;
  std::int32_t bank_count = 0;
  std::string memory_type = "Unknown";
  std::string memory_speed = "Unknown";
  std::string memory_manufacturer = "Unknown";
  std::string memory_form_factor = "Unknown";
};

// The memory status from the operating-system class of `wmi`; empty when the
// physical figures cannot be read.
std::optional<SystemMemoryStatus> ReadSystemMemoryStatus(const platform::Wmi& wmi);

// Totals, available and used memory, load and commit figures; the record's
// source becomes PDH. Nothing changes without a status.
void ApplyMemoryStatus(MemoryInfo& info, const std::optional<SystemMemoryStatus>& status);

// The module list, counts and summary texts; with an installed total above 0
// and not below the system's, that total replaces the system's, and what the
// system cannot use (firmware and device reservations) counts as used.
void ApplyModuleSummary(MemoryInfo& info, const CachedMemorySummary& summary, std::int32_t installed_memory_mb);

// Kernel pools, committed memory and the cached lists.
void ApplyMemoryCounters(MemoryInfo& info, const PdhMemoryCounters& counters);

// The load of the sensor named exactly "Memory" (type "Load"); the last such
// sensor wins.
void ApplyMemorySensors(MemoryInfo& info, const std::vector<LHMSensorData>& memory_sensors);

}  // namespace brenmoor::hardware
