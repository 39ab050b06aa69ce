#pragma once

#include <filesystem>
#include <string>

#include "Core/hardware-monitoring/hardware_monitor.h"

// What the report says about the sensor service. The service keeps one
// connection to its sensor service, which serves one client at a time; a
// report that started its own client would ask that sensor service to stop
// (it takes it for a stale instance) or, when it is busy, fail to start a
// second one and call the running sensor service "not available". So the
// report first looks whether one answers, and then leaves it alone.

namespace brenmoor::hardware_report {

enum class SensorPipeState {
  Served,    // a sensor service listens at the pipe
  NotServed, // nothing listens (no socket, or a stale one)
};

// Whether a sensor service listens at `pipe_path`. Only connects and closes:
// nothing is sent, so a sensor service found there is not disturbed.
SensorPipeState ProbeSensorPipe(const std::filesystem::path& pipe_path);

// How the report came to its sensor readings.
enum class SensorServiceUse {
  InUseElsewhere,  // one runs already (the service's); the report left it alone
  NotFound,        // none runs and the program is not beside the report
  StartedHere,     // none ran; the report started one of its own
};

// The report's first line, without its line end.
std::string SensorServiceLine(SensorServiceUse use, const hardware::LHMStatus& status);

}  // namespace brenmoor::hardware_report
