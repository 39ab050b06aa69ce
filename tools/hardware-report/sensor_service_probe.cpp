/*
 * Finds out whether a sensor service answers at a pipe and words the result for the report's first
 * line. The caller probes first, settles on a use from that, and then passes the use with the
 * monitor's status to get the text.
 */
#include "tools/hardware-report/sensor_service_probe.h"

#include "Platform/sensor_pipe/sensor_pipe.h"

namespace brenmoor::hardware_report {

SensorPipeState ProbeSensorPipe(const std::filesystem::path& pipe_path) {
  platform::PipeError error = platform::PipeError::None;
  if (platform::OpenSensorPipe(pipe_path, &error)) return SensorPipeState::Served;
  // A sensor service of another user is refused but still serves the pipe.
  return error == platform::PipeError::NotFound ? SensorPipeState::NotServed : SensorPipeState::Served;
}

std::string SensorServiceLine(SensorServiceUse use, const hardware::LHMStatus& status) {
  switch (use) {
    case SensorServiceUse::InUseElsewhere:
      return "sensor service: running, started by another program (readings below without it)";
    case SensorServiceUse::NotFound:
      return "sensor service: not running (program not found beside this command)";
    case SensorServiceUse::StartedHere:
      return status.ready ? "sensor service: not running; started one for this report: ready"
                          : "sensor service: not running; could not start one for this report";
  }
  // Reached only with a value outside the enumerators, since the cases above all return.
  return "sensor service: unknown";
}

}  // namespace brenmoor::hardware_report
