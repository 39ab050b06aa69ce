#pragma once

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/records/memory_info.h"

namespace brenmoor::hardware {

// One memory record from the system's memory status, the module summary
// taken at start, a fresh collection of the memory counters and the sensor
// cache. A null `impl` gives the default record.
MemoryInfo GetMemoryInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace brenmoor::hardware
