#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "Core/service-engine/crash/crash_protection.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/host_state.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/service_manager.h"
#include "Platform/files/trusted_files.h"
#include "Core/service-engine/ui_folder/ui_folder.h"
#include "Core/service-engine/workers/worker_threads.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Platform/paths/paths.h"

namespace Brenmoor {

using Logging::LogLevel;

ServerSlot<brenmoor::service::GrpcServer> GrpcServerInstance;
ServerSlot<brenmoor::service::HttpServer> HttpServerInstance;
std::atomic<bool> ServicesStarted{false};
std::atomic<bool> ServicesStopped{false};

namespace {

constexpr int kDefaultHttpPort = 8123;
constexpr int kHighestHttpPort = 8140;
constexpr int kHttpPortTries = 18;

void ConfigureLogger(const ConfigSnapshot& config) {
  Logging::SetFileLoggingEnabled(config.enableLoggingV2 && config.logToFiles);
  if (config.enableLoggingV2) {
    Logging::SetRotationLimits(config.maxLogSizeBytes, config.maxArchives);
  }
  Logging::SetConsoleMirror(config.devVerboseConsole);
  Logging::SetApplicationName("BrenmoorService");
  Logging::SetGlobalLevel(config.logLevel);
  Logging::ResetComponentLevels();
  for (const auto& [component, level] : config.componentLogLevels) {
    Logging::SetComponentLevel(component, level);
  }
}

ConfigSnapshot LoadConfiguration() {
  ConfigManager& manager = ConfigManager::GetInstance();
  try {
    const auto folder = GetProgramDataPath("Brenmoor/config");
    brenmoor::platform::CreateFolderWithMode(folder, 0750);
    manager.Initialize(folder);
  } catch (...) {
    manager.Initialize({});
  }
  // After a failed load of an existing file the manager refuses the rewrite,
  // so the user's settings are never replaced by defaults.
  manager.WriteCanonicalConfig({});
  return manager.GetSnapshot();
}

// A service keeps a socket per client, a file per log component and the
// database open at once; the soft limit some systems start it with is far
// below what the hard limit allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  LogHost(LogLevel::Debug, "Open file limit raised to " + (limit.rlim_cur == RLIM_INFINITY
                                                                 ? std::string("unlimited")
                                                                 : std::to_string(limit.rlim_cur)));
}

void GrpcStartupBody(ServiceHostParts& parts, const std::string& address) {
  // A stop that came first leaves the host unstarted: the shut-down only
  // releases it.
  if (StopRequested.load()) return;
  try {
    LogHost(LogLevel::Info, "Starting gRPC server on localhost:50051...");
    parts.StartTelemetryServer(address);
    return;
  } catch (const std::exception& e) {
    for (const std::string& line :
         {std::string("[CRASH] Failed to start gRPC server on localhost:50051"), std::string("Error: ") + e.what(),
          std::string("This is likely because:"), std::string("1. Port 50051 is already in use by another process"),
          std::string("2. Windows Firewall is blocking the port"),
          std::string("3. Insufficient permissions (try running as Administrator)"),
          std::string("HTTP server will continue to run, but hardware monitoring will be limited.")}) {
      LogHost(LogLevel::Error, line);
    }
  } catch (...) {
    LogHost(LogLevel::Error, "[CRASH] Failed to start gRPC server on localhost:50051");
    LogHost(LogLevel::Error, "Unknown error occurred");
    LogHost(LogLevel::Error, "HTTP server will continue to run, but hardware monitoring will be limited.");
  }
  try {
    parts.DropTelemetryServer();
  } catch (...) {
    // The thread must end quietly; the shut-down logs what it finds.
  }
}

// Why the host stopped the service by itself; empty while it has not.
std::mutex SelfStopLock;
std::string SelfStopText;  // under SelfStopLock

void SensorServiceWatchdog(const HostState& host) {
  try {
    brenmoor::platform::Runtime& runtime = *host.options.runtime;
    const brenmoor::platform::StopSignal stop = ServiceStopSignal();
    const auto start = runtime.SteadyNow();
    while (!StopRequested.load()) {
      if (runtime.SteadyNow() - start >= host.options.sensor_grace) break;
      try {
        if (host.parts->SensorServiceReady().value_or(false)) return;
      } catch (...) {
      }
      runtime.WaitFor(host.options.sensor_probe, stop);
    }
    if (!StopRequested.load()) {
      LogHost(LogLevel::Error, "[LHM] Not available after startup grace period; stopping to enforce coupling.");
      // The service cannot do its work without the sensor service: the
      // person who runs it is told which one and where it was looked for,
      // and the run ends as a failure, not as a stop that was asked for.
      const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(host.options.sensor_grace);
      std::string why = "the sensor service was not ready within " + std::to_string((grace.count() + 500) / 1000) + " s";
      std::string where;
      try {
        where = host.parts->SensorServiceWhereabouts();
      } catch (...) {
      }
      why += where.empty() ? std::string(" (no telemetry host asked for it)") : " (" + where + ")";
      LogHost(LogLevel::Error, "Stopping: " + why);
      {
        std::lock_guard lock(SelfStopLock);
        SelfStopText = why;
      }
      if (host.options.self_stopping) host.options.self_stopping(why);
      if (host.options.request_stop) {
        host.options.request_stop();
      } else {
        ServiceManager::RequestServiceStop();
      }
    }
  } catch (...) {
  }
}

// Starts the web server on the first port of the sequence that works; a
// stop ends the tries.
std::optional<int> StartWebServer(ServiceHostParts& parts, int preferred, const std::string& ui_folder) {
  for (const int port : HttpPortSequence(preferred)) {
    if (StopRequested.load()) break;
    if (parts.StartWebServer(port, ui_folder)) return port;
  }
  return std::nullopt;
}

// True, with the reason in the log, when a stop came before `next_step`.
bool StartCutShort(std::string_view next_step) {
  if (!StopRequested.load()) return false;
  LogHost(LogLevel::Info, "Stop requested during start-up; not starting " + std::string(next_step));
  return true;
}

void StartHealthEngine(ServiceHostParts& parts) {
  try {
    parts.StartHealthEngine();
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("[CHE] ERROR: Failed to start CHE: ") + e.what());
  } catch (...) {
    LogHost(LogLevel::Error, "[CHE] ERROR: Unknown error starting CHE");
  }
}

// How often the main loop looks at the clock: its jobs come every minute,
// and the crash records' offset from UTC follows a change within this time.
// Each step also asks the allocator to give back the free pages inside its
// arenas: the trim threshold only returns the free end of the main heap,
// while start-up, a training run, the software scan and load bursts leave
// free holes of a megabyte or two in the middle of both. A trim that finds
// little to give back costs next to nothing, so it comes at every step, not
// once a minute with the holes resident in between.
constexpr auto kMainLoopStep = std::chrono::seconds(10);

void RunMainLoop(const HostState& host) {
  brenmoor::platform::Runtime& runtime = *host.options.runtime;
  const brenmoor::platform::StopSignal stop = ServiceStopSignal();
  auto last = runtime.SteadyNow();
  while (!StopRequested.load()) {
    runtime.WaitFor(kMainLoopStep, stop);
    // A service runs for months: its crash records must not stay on the
    // offset from UTC that held when it started.
    RefreshCrashClock();
    ::malloc_trim(0);
    const auto now = runtime.SteadyNow();
    if (now - last < host.options.heartbeat_period) continue;
    try {
      if (!host.parts->DatabaseReady()) {
        last = now;
        continue;
      }
      const long long session = host.parts->UpdateSessionHeartbeat();
      LogHost(LogLevel::Info, "[SESSION] Heartbeat updated for session " + std::to_string(session));
    } catch (const std::exception& e) {
      LogHost(LogLevel::Error, std::string("[SESSION] Failed to update heartbeat: ") + e.what());
    }
    last = now;
  }
}

}  // namespace

HostState& CurrentHost() {
  static HostState host;
  return host;
}

void SetServiceHostOptions(ServiceHostOptions options) {
  if (!options.runtime) options.runtime = brenmoor::platform::SystemRuntime();
  HostState& host = CurrentHost();
  std::lock_guard lock(host.lock);
  host.parts = options.parts;
  host.options = std::move(options);
}

std::shared_ptr<brenmoor::platform::Runtime> ServiceHostRuntime() {
  HostState& host = CurrentHost();
  std::lock_guard lock(host.lock);
  return host.options.runtime;
}

std::shared_ptr<ServiceHostParts> HostParts() {
  HostState& host = CurrentHost();
  std::lock_guard lock(host.lock);
  if (!host.parts) host.parts = ProductionServiceHostParts();
  return host.parts;
}

std::string SelfStopReason() {
  std::lock_guard lock(SelfStopLock);
  return SelfStopText;
}

void ResetServiceHost() {
  HostState& host = CurrentHost();
  {
    std::lock_guard lock(SelfStopLock);
    SelfStopText.clear();
  }
  EndStopGuard();
  host.grpc_startup.Join();
  host.watchdog.Join();
  host.grpc_stop.Join();
  host.web_stop.Join();
  {
    std::lock_guard lock(host.lock);
    host.options = ServiceHostOptions{};
    host.parts.reset();
    host.stop_began.reset();
    host.stop_over = brenmoor::platform::StopSignal();
    host.grpc_stopped = brenmoor::platform::StopSignal();
    host.web_stopped = brenmoor::platform::StopSignal();
  }
  host.saves_done.store(false);
  host.saves_failed.store(false);
  host.threads_left_running.store(false);
  ServicesStarted.store(false);
  ServicesStopped.store(false);
  ResetServiceStop();
}

void LogHost(LogLevel level, std::string_view message, const std::source_location& location) {
  if (!Logging::ShouldLog(level)) return;
  auto& logger = Logging::Logger::GetInstance();
  if (!logger.Accepts(Logging::LogComponent::ServiceMain, level)) return;
  std::string text = "[" + GetCurrentTimestamp() + "] ";
  text.append(message);
  logger.Log(Logging::LogComponent::ServiceMain, level, text, location);
}

std::filesystem::path GetProgramDataPath(const std::filesystem::path& relative) {
  return brenmoor::platform::ProgramDataFolder() / relative;
}

int GetPreferredHttpPort() {
  const auto value = ConfigManager::GetInstance().GetInt("HTTP_PORT");
  if (!value || *value < 1024 || *value > 65535) return kDefaultHttpPort;
  return *value;
}

std::vector<int> HttpPortSequence(int preferred) {
  std::vector<int> ports;
  int port = preferred;
  for (int i = 0; i < kHttpPortTries; ++i) {
    const int tried = port <= kHighestHttpPort ? port : kDefaultHttpPort;
    ports.push_back(tried);
    port = tried + 1;
  }
  return ports;
}

void StartServices() {
  if (ServicesStarted.exchange(true)) {
    LogHost(LogLevel::Warn, "StartServices already running; ignoring duplicate call");
    return;
  }
  HostState& host = CurrentHost();
  const std::shared_ptr<ServiceHostParts> parts = HostParts();
  brenmoor::platform::Runtime& runtime = *ServiceHostRuntime();

  const ConfigSnapshot config = LoadConfiguration();
  ConfigureLogger(config);
  RefreshCrashLogTargets(config.logToFiles);
  RaiseOpenFileLimit();
  // A stop may come at any moment of the start (a reboot soon after boot, a
  // restart): the steps after it are left out and the start returns at once,
  // so that the shut-down does not wait for parts that were never needed.
  if (StartCutShort("the database")) return;
  parts->StartDatabase();

  if (StartCutShort("the telemetry host")) return;
  try {
    parts->CreateTelemetryServer();
    host.grpc_startup = runtime.StartThread(
        kGrpcStartupThreadName, [parts, address = host.options.grpc_address] { GrpcStartupBody(*parts, address); });
  } catch (...) {
    LogHost(LogLevel::Error, "Failed to create gRPC server");
  }

  try {
    host.watchdog = runtime.StartThread(kWatchdogThreadName, [&host] { SensorServiceWatchdog(host); });
  } catch (...) {
  }

  if (StartCutShort("the web server")) return;
  std::string address;
  try {
    parts->CreateWebServer();
    const UiFolderSelection ui = host.options.select_ui_folder ? host.options.select_ui_folder() : SelectUiFolder();
    const int preferred = host.options.http_port.value_or(GetPreferredHttpPort());
    if (const auto port = StartWebServer(*parts, preferred, ui.folder)) {
      LogHost(LogLevel::Info, "HTTP server listening on port " + std::to_string(*port) + ", UI path = " + ui.folder);
      ConfigManager::GetInstance().WriteCanonicalConfig({{"HTTP_PORT", std::to_string(*port)}});
      address = "http://127.0.0.1:" + std::to_string(*port) + "/";
      if (ui.found) parts->ConnectWebServer();
    } else if (!StopRequested.load()) {
      LogHost(LogLevel::Error, "Failed to start HTTP server on any port in range 8123-8140");
    }
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("Failed to start HTTP server: ") + e.what());
  }
  if (StartCutShort("the worker threads")) return;
  if (host.options.web_server_started) {
    try {
      host.options.web_server_started(address);
    } catch (...) {
    }
  }

  LogHost(LogLevel::Info, "Service is running. Press Ctrl+C to stop.");

  Workers::WorkerThreads workers(host.options.runtime, host.options.worker_timing, parts->WorkerServices());
  workers.Start(parts->SoftwareDatabase());

  if (!StartCutShort("the health engine")) {
    StartHealthEngine(*parts);
    RunMainLoop(host);
  }
  workers.Join();
}

}  // namespace Brenmoor
