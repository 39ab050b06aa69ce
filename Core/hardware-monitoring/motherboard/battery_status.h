#pragma once

#include <vector>

#include "Core/hardware-monitoring/records/motherboard_info.h"
#include "LHMService/integration/sensor_data.h"

namespace brenmoor::hardware {

// One entry per battery, grouped by the sensor service's hardware name, in
// name order, with health and charging state derived from its readings.
std::vector<BatteryStatusInfo> BuildBatteryStatus(const std::vector<LHMSensorData>& readings);

}  // namespace brenmoor::hardware
