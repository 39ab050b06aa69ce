#pragma once

#include <memory>
#include <mutex>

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
  // Started by StopServices for the telemetry host's stop, joined at its end.
  brenmoor::platform::RuntimeThread grpc_stop;
};

HostState& CurrentHost();
// The parts of the current options, the production ones when none were given.
std::shared_ptr<ServiceHostParts> HostParts();

}  // namespace Brenmoor
