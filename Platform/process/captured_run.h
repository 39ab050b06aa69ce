#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/process/process.h"
#include "Platform/runtime/runtime.h"

// Running a short-lived tool (smartctl) for its output, with an overall
// bound: a tool that hangs on a device, never closes its output or floods it
// is killed and reaped rather than holding the calling thread.

namespace brenmoor::platform {

struct CapturedRunOptions {
  std::vector<std::string> arguments;  // argv[1] onwards, passed as they are (no shell)
  std::chrono::milliseconds timeout{30000};
  std::size_t max_output_bytes = 4 * 1024 * 1024;
  // The clock of the deadline; SystemRuntime() when null.
  Runtime* runtime = nullptr;
  // Ends the run early: once requested the child is killed and reaped, so a
  // service stop never waits out a tool that hangs. Null: only the deadline.
  const StopSignal* stop = nullptr;
};

struct CapturedRun {
  bool started = false;
  int error = 0;        // errno when the start failed
  std::string detail;   // what failed, for the caller's log
  std::string output;   // standard output, at most max_output_bytes
  std::optional<ExitStatus> exit;  // empty only when the child could not be reaped
  bool timed_out = false;          // killed at the deadline
  bool output_truncated = false;   // killed for writing more than the cap
  bool stopped = false;            // killed because the stop was requested
};

// Starts `program` with standard output captured (standard input and error
// are /dev/null), reads its output and reaps it. At the deadline, on the
// stop request, or once the output passes the cap, the child is killed
// (SIGKILL) and reaped. A stop requested before the call starts nothing.
CapturedRun RunAndCapture(const std::filesystem::path& program, const CapturedRunOptions& options);

}  // namespace brenmoor::platform
