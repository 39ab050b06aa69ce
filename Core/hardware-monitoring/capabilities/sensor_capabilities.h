#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/registry/registry.h"

// Which sensor sources this machine offers, for the browser's explanation of
// missing readings and for the service host's check that the sensor service
// came up. Every call looks again; nothing is cached.

namespace brenmoor::service {

struct SensorCapabilities {
  bool adminRights = false;        // the service runs as root
  bool lhmAvailable = false;       // the sensor-service client is ready
  bool smartmonAvailable = false;  // a smartctl beside the executable or on the search path
  bool cdiAvailable = false;       // a libcdi SMART library beside the executable
  bool adv = false;                // the advanced-sensor switch is a non-zero DWORD
  bool r0 = false;                 // the PawnIO driver is loaded and live
  bool dcm = false;                // DCIM sensors found; filled by the telemetry host, never here
};

// What the probe looks at. Machine() describes this machine; tests point
// every root at a fixture.
struct SensorProbeSources {
  std::function<bool()> is_elevated;
  // Where smartctl and the SMART library are expected beside the service.
  std::filesystem::path executable_folder;
  // Where a smartctl installed by the system is looked for: the PATH entries
  // and the system's program folders.
  std::vector<std::filesystem::path> command_folders;
  // One folder per loaded kernel module (/sys/module).
  std::filesystem::path module_root;
  // Holds the advanced-sensor switch; unset: the switch reads as off.
  std::optional<platform::Registry> registry;

  static SensorProbeSources Machine();
};

// The six flags the probe fills; `dcm` stays false. Never throws: a source
// that cannot be read leaves its flag false.
SensorCapabilities ProbeSensorCapabilities(bool lhm_ready);
SensorCapabilities ProbeSensorCapabilities(bool lhm_ready, const SensorProbeSources& sources);

}  // namespace brenmoor::service
