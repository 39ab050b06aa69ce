#pragma once

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/records/cpu_info.h"

namespace brenmoor::hardware {

// One processor record from every source of the monitor: the processor
// layout, the brand text, the identity texts, a fresh counter sample and the
// sensor cache. A null `impl` gives the default record. Never logs, never
// throws for a failed source.
CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace brenmoor::hardware
