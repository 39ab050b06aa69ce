#pragma once

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/records/gpu_info.h"

namespace brenmoor::hardware {

// One graphics record from the sensor cache, the display-driver entries and
// the monitor's peak loads. A null `impl` gives the default record; no
// sensor client or no graphics reading gives the not-detected record.
GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace brenmoor::hardware
