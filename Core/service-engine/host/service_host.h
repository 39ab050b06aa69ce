#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/host/server_slot.h"
#include "Core/service-engine/host/service_host_parts.h"
#include "Core/service-engine/ui_folder/ui_folder.h"
#include "Core/service-engine/workers/worker_timing.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// The telemetry host and the web server, filled by StartServices and emptied
// by StopServices.
extern ServerSlot<brenmoor::service::GrpcServer> GrpcServerInstance;
extern ServerSlot<brenmoor::service::HttpServer> HttpServerInstance;

// Duplicate-call guards of the start-up and the shut-down.
extern std::atomic<bool> ServicesStarted;
extern std::atomic<bool> ServicesStopped;

// Names of the threads the host starts on its runtime.
inline constexpr const char* kGrpcStartupThreadName = "grpc-startup";
inline constexpr const char* kWatchdogThreadName = "lhm-watchdog";
inline constexpr const char* kGrpcStopThreadName = "grpc-stop";
inline constexpr const char* kWebStopThreadName = "web-stop";

// What the host is made of and where it listens.
struct ServiceHostOptions {
  // Every thread, wait and clock read of the host.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  std::string grpc_address = "0.0.0.0:50051";
  // The first web-server port tried; unset: HTTP_PORT of the configuration.
  std::optional<int> http_port;
  // Unset: the production parts.
  std::shared_ptr<ServiceHostParts> parts;
  // Picks the browser UI folder; unset: SelectUiFolder().
  std::function<UiFolderSelection()> select_ui_folder;
  Workers::WorkerTiming worker_timing;
  // How long the sensor service may take to become ready before the host
  // stops, and how often it is asked.
  std::chrono::nanoseconds sensor_grace = brenmoor::hardware::kSensorServiceGracePeriod;
  std::chrono::nanoseconds sensor_probe = std::chrono::milliseconds(200);
  std::chrono::nanoseconds heartbeat_period = std::chrono::seconds(60);
  // What the watchdog calls when the sensor service never came; unset:
  // ServiceManager::RequestServiceStop.
  std::function<void()> request_stop;
  // Told why, once, when the host stops the service by itself because the
  // sensor service never came; unset: nothing (the log has it).
  std::function<void(const std::string& why)> self_stopping;
  // Told the page's address once the web server listens ("" when none
  // started); unset: nothing.
  std::function<void(const std::string& address)> web_server_started;
  // Told once when the shut-down begins; unset: nothing.
  std::function<void()> stopping;
  // How long the shut-down waits for the telemetry host's stop before it
  // goes on with the web server's stop; what is left of it is waited for at
  // the end.
  std::chrono::nanoseconds grpc_stop_limit = std::chrono::seconds(10);
  // The whole stop, from the stop's request (the signal's arrival, the stop
  // route's request) to the end of the shut-down: every wait of it is
  // bounded from this one limit, and the time the saves need is kept first.
  // The stops of the telemetry host and the web server leave
  // `stop_save_reserve` of it to the engine's save, the session and the
  // database; the engine's wait for a training run leaves them
  // `stop_write_reserve`. A step still running when the limit is up is left
  // (the log names what it waits for) and the process ends without it. The
  // process's exit after it takes a second or two more on a machine busy on
  // every core: 15 s from the request in all.
  std::chrono::nanoseconds stop_limit = std::chrono::seconds(12);
  std::chrono::nanoseconds stop_save_reserve = std::chrono::seconds(5);
  std::chrono::nanoseconds stop_write_reserve = std::chrono::seconds(3);
  // Past this time from the stop's request the process is ended whatever
  // still runs, after a line that names what the stop still waits for.
  std::chrono::nanoseconds stop_overrun_limit = std::chrono::seconds(13);
  // Ends the process at once with the status given (0 when the saves were
  // made); unset: the overrun is only logged (a test's process goes on).
  std::function<void(int status)> end_process;
};

// Sets what StartServices and StopServices use. Call it before the host
// starts; the service manager's threads use its runtime too.
void SetServiceHostOptions(ServiceHostOptions options);
// The runtime of the current options.
std::shared_ptr<brenmoor::platform::Runtime> ServiceHostRuntime();

// Brings every part up in order and stays in the main loop until a stop is
// requested; joins the worker threads before it returns.
void StartServices();

// Takes every part down in order; runs once per process (until ResetServiceHost).
void StopServices();

// Starts the stop's clock at the first call (later calls change nothing)
// and the guard that ends the process once the stop outlasts its limit.
// The clock starts at `requested_at` when given (when the signal came, on
// the host's runtime clock), otherwise now. Every stop request calls it;
// StopServices does too.
void NoteStopBegan(std::optional<brenmoor::platform::SteadyTime> requested_at = std::nullopt);
// Whether the last StopServices left a step running when its time was up:
// the process must then end without releasing what that step still uses.
bool StopLeftThreadsRunning();
// The stop is over (the process exits now): the guard ends without acting.
void EndStopGuard();

// Why the host stopped the service by itself (the sensor service was not
// ready in time); empty when every stop was asked for. The run then failed.
std::string SelfStopReason();

// Back to the state the process loads, for tests that run the host again.
void ResetServiceHost();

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
