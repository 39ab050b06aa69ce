#pragma once

#include <atomic>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/host/server_slot.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor {

// The telemetry host and the web server, filled by StartServices and emptied
// by StopServices.
extern ServerSlot<brenmoor::service::GrpcServer> GrpcServerInstance;
extern ServerSlot<brenmoor::service::HttpServer> HttpServerInstance;

// Runs GrpcServer::Start; joined by StopServices.
extern std::thread GrpcStartupThread;

// Duplicate-call guards of the start-up and the shut-down.
extern std::atomic<bool> ServicesStarted;
extern std::atomic<bool> ServicesStopped;

// Brings every part up in order and stays in the main loop until a stop is
// requested; joins the worker threads before it returns.
void StartServices();

// Takes every part down in order; runs once per process.
void StopServices();

// HTTP_PORT from the configuration, or 8123 when missing or outside 1024..65535.
int GetPreferredHttpPort();

// The ports tried for the web server, in order, starting from `preferred`:
// a port above 8140 wraps to 8123, at most 18 tries.
std::vector<int> HttpPortSequence(int preferred);

// The ProgramData folder joined with `relative` ("Brenmoor/config").
std::filesystem::path GetProgramDataPath(const std::filesystem::path& relative);

// Logs a host message on the service_main component with the bracketed time
// stamp in front, as every host message is composed (the logger strips it).
void LogHost(Logging::LogLevel level, std::string_view message,
             const std::source_location& location = std::source_location::current());

}  // namespace Brenmoor
