#pragma once

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/records/motherboard_info.h"

namespace brenmoor::hardware {

// One motherboard record from the monitor's sensor cache and its board
// sources; sets the monitor's DCIM flag. A null `impl` gives the default
// record.
MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace brenmoor::hardware
