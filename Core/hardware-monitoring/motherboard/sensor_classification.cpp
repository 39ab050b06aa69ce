/*
 * Maps single readings to a voltage rail or a fan position by matching fragments of their names.
 * For voltages the name is tried against a fixed table first, and the measured value decides only
 * when no row fits. Both classifiers return at the first match, so the order of rows and tests is
 * part of the rules.
 */
#include "Core/hardware-monitoring/motherboard/sensor_classification.h"

#include <cctype>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// The local static is built on first use and lives until the program ends, so the returned
// reference stays valid.
const std::vector<VoltageRail>& VoltageRailTable() {
  static const std::vector<VoltageRail> table = {
      {"+12V", 12.0},     {"+5V", 5.0},          {"+3.3V", 3.3},     {"+3V", 3.0},        {"3VSB", 3.3},
      {"5VSB", 5.0},      {"-12V", -12.0},       {"AVCC", 3.3},      {"CPU_CORE", 1.2},   {"VCORE", 1.2},
      {"DRAM", 1.35},     {"DIMM", 1.35},        {"MEMORY", 1.35},   {"VBAT", 3.0},       {"VTT", 0.675},
      {"VCCIO", 1.05},    {"VCCSA", 1.05},       {"VCCST", 1.05},    {"VCCGT", 1.2},      {"SOC", 1.1},
      {"VDDIO", 1.1},     {"VDDCR", 1.2},        {"VDDG", 1.0},      {"VDDP", 0.95},      {"VIN0", 1.0},
      {"VIN1", 1.0},      {"VIN2", 1.0},         {"CPU SA", 1.05},   {"CPU IO", 1.05},    {"PCH CORE", 1.05},
      {"GENERIC_LOW", 1.0},
  };
  return table;
}

// Matching works both ways: "12V" lies within "+12V", and "DIMM A1" contains "DIMM". A table match
// ignores the value.
VoltageRail ClassifyVoltageRail(const LHMSensorData& reading, double value) {
  const std::string name = text::ToUpper(reading.name);
  for (const auto& row : VoltageRailTable()) {
    const std::string rail = text::ToUpper(row.name);
    if (name.find(rail) != std::string::npos || rail.find(name) != std::string::npos) return row;
  }

  // Limits are exclusive and ranges overlap, so order decides: 3.2 gives "+3.3V", while 2.9 falls
  // through to "VBAT".
  if (value > 11 && value < 13) return {"+12V", 12.0};
  if (value > 4.5 && value < 5.5) return {"+5V", 5.0};
  if (value > 3.0 && value < 3.6) return {"+3.3V", 3.3};
  if (value > 0.8 && value < 1.8) {
    if (Contains(name, "CPU") || Contains(name, "CORE")) return {"CPU_CORE", 1.2};
    if (Contains(name, "DRAM") || Contains(name, "MEM")) return {"DRAM", 1.35};
    return {"GENERIC_LOW", 1.0};
  }
  if (value > 2.5 && value < 3.5) return {"VBAT", 3.0};
  if (value > 1.6 && value < 2.0 && (Contains(name, "NVME") || Contains(name, "M.2"))) return {"NVME_1V8", 1.8};
  // With no known rail, the reading serves as its own nominal voltage.
  if (Contains(name, "V") && value > 0 && value < 5) return {"GENERIC_LOW", value};
  return {"GENERIC", value};
}

// Earlier tests win: "CPU AIO" is "CPU", and "System Fan #1" is "Case" before its number is looked
// at.
std::string ClassifyFanLocation(const std::string& fan_name) {
  const std::string name = text::ToLower(fan_name);
  if (Contains(name, "cpu") || Contains(name, "processor")) return "CPU";
  if (Contains(name, "case") || Contains(name, "chassis") || Contains(name, "system")) return "Case";
  if (Contains(name, "radiator") || Contains(name, "aio") || Contains(name, "liquid")) return "Radiator";
  if (Contains(name, "chipset") || Contains(name, "pch")) return "Chipset";
  if (Contains(name, "#1") || Contains(name, "#2")) return "CPU";
  return "Case";
}

}  // namespace brenmoor::hardware
