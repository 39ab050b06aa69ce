#pragma once

#include <memory>
#include <optional>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Core/hardware-monitoring/process-monitoring/process_security.h"

namespace Brenmoor {

// Retrievers that reach the telemetry host through GrpcServerInstance at call
// time; a host that is gone answers an error object.
void InstallTelemetryRetrievers(brenmoor::service::GrpcBridge& bridge);

// The verifier behind /api/verify-process: judges the named executable at
// once with the process monitor's checks and answers its verdict as JSON.
// Empty `checks`: this machine's scanner, packages, resolver and processes,
// set up at the first request.
brenmoor::service::GrpcBridge::ProcessVerifier MakeProcessVerifier(
    std::optional<brenmoor::hardware::ExecutableCheckSources> checks = std::nullopt);

// Retrievers for a web server without a telemetry host: fixed error objects.
void InstallFallbackRetrievers(brenmoor::service::GrpcBridge& bridge);

// The web server keeps a plain pointer to its bridge, so the bridge lives
// until the process ends.
void KeepBridgeForProcessLifetime(std::unique_ptr<brenmoor::service::GrpcBridge> bridge);

}  // namespace Brenmoor
