#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "Platform/runtime/runtime.h"
#include "Platform/runtime/runtime_worker.h"
#include "telemetry.pb.h"

namespace brenmoor::service {

// A part of a telemetry snapshot collected on a thread of its own, which the
// collector may await for a bounded time and otherwise pick up in a later
// cycle. Whatever happens, the destructor waits for the work, which reads
// the service.
class PartTask {
 public:
  PartTask() = default;
  // Starts `collect` on a thread of `runtime` called `name`; throws when no
  // thread can be started.
  PartTask(platform::Runtime& runtime, std::string name, std::function<brenmoor::TelemetrySnapshot()> collect);
  // Hands `collect` to a lasting worker, behind the parts handed to it
  // before; throws when its thread cannot be started.
  PartTask(platform::RuntimeWorker& worker, std::function<brenmoor::TelemetrySnapshot()> collect);

  bool Valid() const { return task_.Valid(); }
  bool Ready() const { return task_.Ready(); }
  void Wait() { task_.Wait(); }
  // Waits for the part and hands it out; rethrows what the work threw.
  brenmoor::TelemetrySnapshot Get() { return task_.Get(); }
  // Waits on `runtime` until the work has ended or `limit` has passed;
  // true when it has ended.
  bool WaitAtMost(platform::Runtime& runtime, std::chrono::nanoseconds limit);

 private:
  platform::BackgroundTask<brenmoor::TelemetrySnapshot> task_;
  // Requested when the work ends, so a bounded wait on it ends at once.
  platform::StopSignal finished_;
};

}  // namespace brenmoor::service
