#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/host/service_host_parts.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// What one run of the host keeps between its start-up and its shut-down.
struct HostState {
  std::mutex lock;  // guards `options` and `parts` while they are replaced
  ServiceHostOptions options;
  std::shared_ptr<ServiceHostParts> parts;
  // Started by StartServices, joined by StopServices.
  brenmoor::platform::RuntimeThread grpc_startup;
  brenmoor::platform::RuntimeThread watchdog;
  // Started by StopServices for the telemetry host's stop, joined at its end;
  // requested once that stop has ended.
  brenmoor::platform::RuntimeThread grpc_stop;
  brenmoor::platform::StopSignal grpc_stopped;
  // The same for the web server's stop.
  brenmoor::platform::RuntimeThread web_stop;
  brenmoor::platform::StopSignal web_stopped;
  // When the first stop was asked for (the signal's arrival, the stop
  // route's request; under `lock`): every wait of the stop takes its bound
  // from this one moment.
  std::optional<brenmoor::platform::SteadyTime> stop_began;
  // Ends the process should the stop outlast its limit; `stop_over` ends it.
  brenmoor::platform::RuntimeThread stop_guard;
  brenmoor::platform::StopSignal stop_over;
  // The steps that save the models, the session and the database have run,
  // and the database is shut down.
  std::atomic<bool> saves_done{false};
  // One of those saves failed (a full disk), or was not seen to end.
  std::atomic<bool> saves_failed{false};
  // A stop step still ran when the stop's time was up.
  std::atomic<bool> threads_left_running{false};
};

HostState& CurrentHost();
// The parts of the current options, the production ones when none were given.
std::shared_ptr<ServiceHostParts> HostParts();

}  // namespace Brenmoor
