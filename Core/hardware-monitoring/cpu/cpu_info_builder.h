#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/hardware-monitoring/cpu-counters/cpu_counters.h"
#include "Core/hardware-monitoring/records/cpu_info.h"
#include "LHMService/integration/sensor_data.h"

// The steps of a processor record that work on plain values: the core count
// rule, the brand text, one counter sample and the pass over the sensor
// service's readings. GetCpuInfoFromMonitor (cpu_info_from_monitor.h) reads
// the sources and runs these in order.

namespace brenmoor::hardware {

// Physical cores: the counted cores, or half the logical processors (at
// least 1) when the topology counted none.
std::int32_t CountCpuCores(std::uint32_t logical_processors, int counted_cores);

// The brand text as the record carries it: trimmed of spaces and tabs at both
// ends; empty when the system has none or holds more than 255 characters.
std::string BrandTextForRecord(const std::optional<std::string>& brand_text);

// Total load, per-core loads and clocks of one counter sample; the highest
// per-core clock above 0 becomes the record's current clock.
void ApplyCounterSample(CpuInfo& info, const CpuCounterSample& sample);

// The sensor pass: package and core temperatures, voltage, power, per-core
// loads and clocks from `cpu_sensors`, the processor fan from
// `motherboard_sensors`. `info.cores` must be set.
void ApplyCpuSensors(CpuInfo& info, const AllSensorData& sensors);

// The core number in a sensor name such as "CPU Core #12": the whole digit
// run after "Core #", 1-based. Empty when the name has none or the number
// does not fit an int.
std::optional<int> CoreNumberInName(std::string_view name);

}  // namespace brenmoor::hardware
