#pragma once

#include <string>
#include <vector>

namespace brenmoor::hardware {

// One reading of the sibling sensor service.
struct LHMSensorData {
  std::string name;        // display name, e.g. "CPU Package"
  std::string identifier;  // the sensor's identifier as the sibling sends it
  std::string hardware;    // the hardware item that carries the sensor
  std::string type;        // "Temperature", "Load", "Clock", ... compared exactly
  double value = 0.0;      // in the sibling's unit for that kind
  double min = 0.0;        // never sent by the sibling; stays 0
  double max = 0.0;        // never sent by the sibling; stays 0
};

// The six sensor lists of one reply, each in the order of the reply.
struct AllSensorData {
  std::vector<LHMSensorData> cpu_sensors;
  std::vector<LHMSensorData> gpu_sensors;
  std::vector<LHMSensorData> memory_sensors;
  std::vector<LHMSensorData> storage_sensors;
  std::vector<LHMSensorData> motherboard_sensors;
  std::vector<LHMSensorData> battery_sensors;
};

}  // namespace brenmoor::hardware
