#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/motherboard_info.h"
#include "LHMService/integration/sensor_data.h"
#include "Platform/wmi/wmi.h"

// The motherboard record's live readings: the sensor service's board
// readings sorted into lists, fan controls tied to their fans, the summary
// temperatures, and the system's own probes when the sensor service gives
// no board reading at all.

namespace brenmoor::hardware {

// The board readings of one build, in the order they arrived.
struct BoardReadings {
  std::vector<VoltageSensorInfo> voltages;
  std::vector<FanSensorInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<ControlSensorInfo> controls;

  bool Empty() const { return voltages.empty() && fans.empty() && temperatures.empty(); }
};

// A reading truncated toward zero; out-of-range and NaN readings are 0
// rather than undefined.
std::int32_t TruncateReading(double value);

// Sorts the sensor service's board readings by type; `seen_hardware` is
// told the hardware name of every reading that has one.
BoardReadings SortBoardReadings(const std::vector<LHMSensorData>& readings,
                                const std::function<void(const std::string&)>& seen_hardware);

// Fan controls drive the fan of the same number: "Fan Control #2" drives
// "Fan #2". The whole number counts, so "Fan Control #1" leaves "Fan #12"
// alone.
void LinkFanControls(const std::vector<ControlSensorInfo>& controls, std::vector<FanSensorInfo>& fans);

// One capability entry per fan control.
std::vector<FanControlInfo> FanCapabilities(const std::vector<ControlSensorInfo>& controls);

// The chipset, PCH and system temperatures from the temperature names.
void MapSummaryTemperatures(const std::vector<TemperatureSensorInfo>& temperatures, MotherboardInfo& info);

// The ACPI thermal zones, else the generic probes, and the system fans the
// system lists; fills the summary temperatures they stand for when those
// are still 0.
void AddSystemSensors(const platform::Wmi& wmi, BoardReadings& readings, MotherboardInfo& info);

}  // namespace brenmoor::hardware
