#pragma once

#include <memory>

#include "Bridge/browser/http-server/grpc_bridge.h"

namespace Brenmoor {

// Retrievers that reach the telemetry host through GrpcServerInstance at call
// time; a host that is gone answers an error object.
void InstallTelemetryRetrievers(brenmoor::service::GrpcBridge& bridge);

// Retrievers for a web server without a telemetry host: fixed error objects.
void InstallFallbackRetrievers(brenmoor::service::GrpcBridge& bridge);

// The web server keeps a plain pointer to its bridge, so the bridge lives
// until the process ends.
void KeepBridgeForProcessLifetime(std::unique_ptr<brenmoor::service::GrpcBridge> bridge);

}  // namespace Brenmoor
