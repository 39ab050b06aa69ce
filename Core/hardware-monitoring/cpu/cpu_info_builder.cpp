/*
 * Turns plain readings into the fields of a CpuInfo, first from one counter sample and then from
 * the sensor service's lists. The counter step replaces the per-core load and clock vectors, and
 * the sensor step works on top of them, so their sizes and info.cores must be settled before it
 * runs. Sensor readings are matched by type and name in list order; where several match one plain
 * field such as the voltage, the last one stays.
 */
#include "Core/hardware-monitoring/cpu/cpu_info_builder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A reading truncated toward zero; readings beyond the int range (or not a
// number at all) cannot be a fan speed and count as none.
std::int32_t TruncateToInt(double value) {
  // Casting a double outside the int range is undefined, so the check comes first. The lower bound
  // is one below the smallest int because -2147483648.5 still truncates to a valid value.
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<std::int32_t>(value);
}

// The digit run that starts at `at`, as an int; empty when it overflows.
std::optional<int> DigitRun(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at) return std::nullopt;
  int value = 0;
  auto [ptr, error] = std::from_chars(text.data() + at, text.data() + end, value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

void ApplyTemperature(CpuInfo& info, const LHMSensorData& sensor) {
  const std::string& name = sensor.name;
  if (Contains(name, "Package") || Contains(name, "CPU") || Contains(name, "Core (Tctl/Tdie)") ||
      Contains(name, "Tctl/Tdie") || Contains(name, "CCD")) {
    info.temperature_celsius = sensor.value;
  }
  // The core number must match whole: "Core #1" is a prefix of "Core #10",
  // and a substring test would let core 10 overwrite core 1.
  auto core = CoreNumberInName(name);
  if (core && *core >= 1 && *core <= info.cores) {
    const size_t index = static_cast<size_t>(*core - 1);
    // Grows only as far as this core needs: on an empty vector "Core #4" gives four entries, the
    // first three 0.0 until their own readings arrive. The check against info.cores bounds the
    // growth.
    if (info.core_temperatures.size() < index + 1) info.core_temperatures.resize(index + 1, 0.0);
    info.core_temperatures[index] = sensor.value;
  }
}

void ApplyLoad(CpuInfo& info, const LHMSensorData& sensor) {
  for (std::int32_t i = 0; i < info.cores; ++i) {
    if (sensor.name != "CPU Core #" + std::to_string(i + 1)) continue;
    const size_t index = static_cast<size_t>(i);
    // Only a load strictly between 0 and 100 replaces the counter's figure; at either end, or for
    // a NaN, the counter's value stays.
    if (index >= info.core_usages.size() || !(sensor.value > 0.0 && sensor.value < 100.0)) continue;
    // The first core has no earlier one to compare with, so the test below would never accept it.
    if (index == 0) {
      info.core_usages[0] = sensor.value;
      continue;
    }
    // The sensor service sometimes repeats one figure for every core; a
    // value that equals all earlier cores adds nothing over the counters.
    bool differs = false;
    for (size_t j = 0; j < index; ++j) {
      // One earlier core more than 0.1 away is enough: with 12.0 and 12.0 before it, 12.05 is
      // dropped and 15.0 is stored.
      if (std::fabs(info.core_usages[j] - sensor.value) > 0.1) differs = true;
    }
    if (differs) info.core_usages[index] = sensor.value;
  }
}

void ApplyClock(CpuInfo& info, const LHMSensorData& sensor, double& aggregate) {
  const std::string lower = text::ToLower(sensor.name);
  if (Contains(lower, "core")) {
    size_t digit = 0;
    while (digit < sensor.name.size() && !std::isdigit(static_cast<unsigned char>(sensor.name[digit]))) ++digit;
    if (auto number = DigitRun(sensor.name, digit)) {
      // Number 3 goes to slot 2, and 0 shares slot 0 with 1. A slot the counter sample did not
      // provide is ignored; the vector is never grown here.
      std::optional<size_t> index;
      if (*number >= 1 && *number <= info.cores) index = static_cast<size_t>(*number - 1);
      if (*number == 0) index = 0;
      if (index && *index < info.core_frequencies.size()) info.core_frequencies[*index] = sensor.value;
    }
  }
  if (Contains(lower, "package") || Contains(lower, "total") || Contains(lower, "average") ||
      Contains(lower, "effective") || Contains(lower, "avg")) {
    aggregate = std::max(aggregate, sensor.value);
    // Core clocks that all sit within 25 MHz of the record's clock carry little per-core detail,
    // so the overall reading may replace them. With a clock of 3600, cores at 3590 and 3600 pass,
    // while one at 3500 keeps them all as they are.
    const bool uniform = std::all_of(info.core_frequencies.begin(), info.core_frequencies.end(),
                                     [&](double f) { return std::fabs(f - info.frequency_mhz) <= 25.0; });
    if (uniform && sensor.value > 0.0) {
      const size_t count = std::min(static_cast<size_t>(std::max(info.cores, 0)), info.core_frequencies.size());
      std::fill_n(info.core_frequencies.begin(), count, sensor.value);
    }
  }
}

}  // namespace

std::int32_t CountCpuCores(std::uint32_t logical_processors, int counted_cores) {
  if (counted_cores > 0) return counted_cores;
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(logical_processors / 2));
}

std::string BrandTextForRecord(const std::optional<std::string>& brand_text) {
  // The system keeps the brand in a 256-byte value; a longer text is not one.
  if (!brand_text || brand_text->size() > 255) return {};
  const std::string& text = *brand_text;
  size_t begin = text.find_first_not_of(" \t");
  // A text of blanks only ends here; substr would throw on npos.
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

void ApplyCounterSample(CpuInfo& info, const CpuCounterSample& sample) {
  info.utilization_percent = sample.total_usage;
  info.core_usages = sample.core_usages;
  info.core_frequencies = sample.core_frequencies;
  if (!info.core_frequencies.empty()) {
    double highest = *std::max_element(info.core_frequencies.begin(), info.core_frequencies.end());
    if (highest > 0.0) info.frequency_mhz = highest;
  }
}

std::optional<int> CoreNumberInName(std::string_view name) {
  constexpr std::string_view kMarker = "Core #";
  // A marker without a usable number does not end the search: "Core # Core #7" gives 7.
  for (size_t at = name.find(kMarker); at != std::string_view::npos; at = name.find(kMarker, at + 1)) {
    if (auto number = DigitRun(name, at + kMarker.size())) return number;
  }
  return std::nullopt;
}

void ApplyCpuSensors(CpuInfo& info, const AllSensorData& sensors) {
  double aggregate_clock = 0.0;
  for (const auto& sensor : sensors.cpu_sensors) {
    if (sensor.type == "Temperature") {
      ApplyTemperature(info, sensor);
    } else if (sensor.type == "Voltage") {
      if (Contains(sensor.name, "Core")) info.voltage_volts = sensor.value;
    } else if (sensor.type == "Power") {
      if (Contains(sensor.name, "Package") || Contains(sensor.name, "CPU")) info.power_watts = sensor.value;
    } else if (sensor.type == "Load") {
      ApplyLoad(info, sensor);
    } else if (sensor.type == "Clock") {
      ApplyClock(info, sensor, aggregate_clock);
    }
  }
  // A package clock well above every core clock means the per-core figures
  // are stale (idle cores report their lowest state).
  if (!info.core_frequencies.empty() && aggregate_clock > 0.0) {
    double highest = std::max(0.0, *std::max_element(info.core_frequencies.begin(), info.core_frequencies.end()));
    // Compared only after the whole list, when the highest overall clock is known. Cores at 800
    // and 1200 with a package at 4300 all become 4300; a package at 1240 is within the 50 MHz
    // margin and changes nothing.
    if (aggregate_clock > highest + 50.0) {
      std::fill(info.core_frequencies.begin(), info.core_frequencies.end(), aggregate_clock);
    }
  }

  const LHMSensorData* cpu_fan = nullptr;
  double largest_fan = 0.0;
  for (const auto& sensor : sensors.motherboard_sensors) {
    if (sensor.type != "Fan") continue;
    // The first turning fan with CPU in its name wins; the largest speed of all fans is kept as
    // the fallback for boards without such a name.
    if (cpu_fan == nullptr && sensor.value > 0.0 && Contains(sensor.name, "CPU")) cpu_fan = &sensor;
    largest_fan = std::max(largest_fan, sensor.value);
  }
  if (cpu_fan != nullptr) {
    info.fan_rpm = TruncateToInt(cpu_fan->value);
  } else if (TruncateToInt(largest_fan) > 0) {
    info.fan_rpm = TruncateToInt(largest_fan);
  }
}

}  // namespace brenmoor::hardware
