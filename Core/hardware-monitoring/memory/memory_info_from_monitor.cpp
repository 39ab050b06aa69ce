/*
 * Builds one memory record by layering four sources over a default one, each applied only when the
 * monitor has it. Collecting and reading the counters share one lock; the other steps run outside
 * it.
 */
#include "Core/hardware-monitoring/memory/memory_info_from_monitor.h"

#include <mutex>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory/memory_info_builder.h"

namespace brenmoor::hardware {

MemoryInfo GetMemoryInfoFromMonitor(HardwareMonitor::Impl* impl) {
  MemoryInfo info;
  if (impl == nullptr) return info;

  if (impl->wmi) ApplyMemoryStatus(info, ReadSystemMemoryStatus(*impl->wmi));
  if (impl->memory_info_cached) ApplyModuleSummary(info, impl->cached_memory, impl->installed_memory_mb);
  if (impl->pdh_monitor) {
    // Declared outside the locked block so that the counters are applied to the record after the
    // mutex is released.
    PdhMemoryCounters counters;
    {
      // Two memory builds never collect the same query at once.
      std::lock_guard lock(impl->sample_mutex);
      impl->pdh_monitor->Collect();
      counters = impl->pdh_monitor->GetMemoryCounters();
    }
    ApplyMemoryCounters(info, counters);
  }
  if (impl->HasSensorClient()) ApplyMemorySensors(info, impl->GetSensorDataCopy().memory_sensors);
  return info;
}

}  // namespace brenmoor::hardware
