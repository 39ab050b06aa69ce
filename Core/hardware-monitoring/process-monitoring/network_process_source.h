#pragma once

#include <memory>

#include "Core/hardware-monitoring/network/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_sources.h"

namespace brenmoor::hardware {

// The per-process network monitor as the process monitor's network source.
std::unique_ptr<ProcessNetworkSource> MakeNetworkProcessSource(NetworkProcessMonitorOptions options);

}  // namespace brenmoor::hardware
