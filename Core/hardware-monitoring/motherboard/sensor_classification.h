#pragma once

#include <string>
#include <vector>

#include "LHMService/integration/sensor_data.h"

// The naming rules the motherboard builder applies to single readings of
// the sensor service: the nominal voltage of a voltage rail and the
// placement of a fan.

namespace brenmoor::hardware {

// A rail label and the rail's expected voltage in volts.
struct VoltageRail {
  std::string name;
  double nominal_voltage = 0.0;
};

// The known rails in search order; built once, never changed.
const std::vector<VoltageRail>& VoltageRailTable();

// The rail of a voltage reading: the first table row whose name contains,
// or is contained in, the reading's name (both upper-cased), else a rail
// guessed from `value_volts`. Only the reading's name is read.
VoltageRail ClassifyVoltageRail(const LHMSensorData& reading, double value_volts);

// "CPU", "Case", "Radiator" or "Chipset" from a fan's name.
std::string ClassifyFanLocation(const std::string& fan_name);

}  // namespace brenmoor::hardware
