#pragma once

namespace brenmoor::hardware {

// Where the values of a hardware record came from. The numbers are part of
// the telemetry contract: the telemetry service prints them by name and
// treats any other number as "Unknown".
enum class DataSource : int {
  Unknown = 0,
  LHM = 1,       // the sibling sensor service
  PDH = 2,       // performance counters
  D3DKMT = 3,    // graphics driver statistics
  Direct = 4,
  Smartctl = 5,  // the smartctl tool
};

}  // namespace brenmoor::hardware
