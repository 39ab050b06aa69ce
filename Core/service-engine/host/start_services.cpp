#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <sstream>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Core/che/che_engine.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/service-engine/crash/crash_protection.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/bridge_retrievers.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/service_manager.h"
#include "Core/service-engine/ui_folder/ui_folder.h"
#include "Core/service-engine/workers/worker_threads.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Platform/paths/paths.h"
#include "Platform/crash/crash_signals.h"

namespace Brenmoor {

using Logging::LogLevel;

ServerSlot<brenmoor::service::GrpcServer> GrpcServerInstance;
ServerSlot<brenmoor::service::HttpServer> HttpServerInstance;
std::thread GrpcStartupThread;
std::atomic<bool> ServicesStarted{false};
std::atomic<bool> ServicesStopped{false};

namespace {

constexpr const char* kGrpcAddress = "0.0.0.0:50051";
constexpr int kDefaultHttpPort = 8123;
constexpr int kHighestHttpPort = 8140;
constexpr int kHttpPortTries = 18;
constexpr auto kWatchdogGrace = std::chrono::seconds(25);
constexpr auto kWatchdogProbe = std::chrono::milliseconds(200);
constexpr auto kHeartbeatPeriod = std::chrono::seconds(60);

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
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    manager.Initialize(folder);
  } catch (...) {
    manager.Initialize({});
  }
  // After a failed load of an existing file the manager refuses the rewrite,
  // so the user's settings are never replaced by defaults.
  manager.WriteCanonicalConfig({});
  return manager.GetSnapshot();
}

void StartDatabase() {
  try {
    LogHost(LogLevel::Info, "Initializing SQLite database...");
    auto& database = Database::DbOperationsHandler::GetInstance();
    const auto result = database.Initialize("");
    if (!result.success) {
      LogHost(LogLevel::Error,
              "WARNING: Failed to initialize database: " + result.error + ". Running in memory-only mode.");
      return;
    }
    LogHost(LogLevel::Info, "Database initialized successfully.");
    if (!Database::DatabaseSchema::CreateAllTables()) {
      LogHost(LogLevel::Error, "WARNING: Failed to create database tables.");
      return;
    }
    LogHost(LogLevel::Info, "Database tables created successfully.");
    Database::MachineIdentityManager::InitializeMachineIdentity();
    try {
      Database::ActiveTimeEventManager::GetInstance().StartNewSession();
      LogHost(LogLevel::Info, "Started machine session tracking");
    } catch (const std::exception& e) {
      LogHost(LogLevel::Error, std::string("WARNING: Could not start session tracking: ") + e.what());
    }
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("Database initialization error: ") + e.what());
  } catch (...) {
    LogHost(LogLevel::Error, "Unknown database initialization error.");
  }
}

void GrpcStartupBody() {
  brenmoor::platform::PrepareThreadCrashStack();
  try {
    LogHost(LogLevel::Info, "Starting gRPC server on localhost:50051...");
    if (auto server = GrpcServerInstance.Get()) server->Start(kGrpcAddress);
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
    GrpcServerInstance.Take();
  } catch (...) {
    // The thread must end quietly; the shut-down logs what it finds.
  }
}

void SensorServiceWatchdog() {
  brenmoor::platform::PrepareThreadCrashStack();
  try {
    const auto start = std::chrono::steady_clock::now();
    bool ready = false;
    while (!StopRequested.load()) {
      if (std::chrono::steady_clock::now() - start >= kWatchdogGrace) break;
      if (auto server = GrpcServerInstance.Get()) {
        try {
          if (server->GetSensorCapabilities().lhmAvailable) {
            ready = true;
            return;
          }
        } catch (...) {
        }
      }
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + kWatchdogProbe);
    }
    if (!ready && !StopRequested.load()) {
      LogHost(LogLevel::Error, "[LHM] Not available after startup grace period; stopping to enforce coupling.");
      ServiceManager::RequestServiceStop();
    }
  } catch (...) {
  }
}

// Starts the web server on the first port of the sequence that works.
std::optional<int> StartWebServer(brenmoor::service::HttpServer& server, const std::string& ui_folder) {
  for (const int port : HttpPortSequence(GetPreferredHttpPort())) {
    if (server.Start(port, ui_folder)) return port;
  }
  return std::nullopt;
}

void ConnectBridge(brenmoor::service::HttpServer& server) {
  if (auto grpc = GrpcServerInstance.Get()) {
    grpc->SetHttpServer(&server);
    auto bridge = brenmoor::service::CreateGrpcBridge();
    InstallTelemetryRetrievers(*bridge);
    server.SetGrpcBridge(bridge.get());
    try {
      const std::string view = server.GetPendingActiveView();
      if (!view.empty()) bridge->SetActiveView(view);
    } catch (...) {
    }
    KeepBridgeForProcessLifetime(std::move(bridge));
    return;
  }
  LogHost(LogLevel::Error, "WARNING: gRPC server is not available - HTTP endpoints will return error responses");
  LogHost(LogLevel::Error, "The web interface will show a reconnection page instead of live data.");
  auto bridge = brenmoor::service::CreateGrpcBridge();
  InstallFallbackRetrievers(*bridge);
  server.SetGrpcBridge(bridge.get());
  KeepBridgeForProcessLifetime(std::move(bridge));
}

void StartHealthEngine(Database::DbOperationsHandler* database) {
  try {
    LogHost(LogLevel::Info, "[CHE] Initializing Computer Help Engine...");
    auto& engine = CHE::CHEEngine::GetInstance();
    engine.Initialize(std::shared_ptr<void>(), database);
    engine.Start();
    LogHost(LogLevel::Info, "[CHE] CHE Engine started successfully");
    LogHost(LogLevel::Info, "[CHE] Learning phase: " + engine.GetLearningStatus().phase);
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("[CHE] ERROR: Failed to start CHE: ") + e.what());
  } catch (...) {
    LogHost(LogLevel::Error, "[CHE] ERROR: Unknown error starting CHE");
  }
}

void RunMainLoop() {
  auto last = std::chrono::steady_clock::now();
  while (!StopRequested.load()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    // A service runs for months: its crash records must not stay on the
    // offset from UTC that held when it started.
    RefreshCrashClock();
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kHeartbeatPeriod) continue;
    try {
      auto& sessions = Database::ActiveTimeEventManager::GetInstance();
      sessions.UpdateSessionHeartbeat();
      LogHost(LogLevel::Info, "[SESSION] Heartbeat updated for session " + std::to_string(sessions.currentSessionId));
    } catch (const std::exception& e) {
      LogHost(LogLevel::Error, std::string("[SESSION] Failed to update heartbeat: ") + e.what());
    }
    last = now;
  }
}

}  // namespace

void LogHost(LogLevel level, std::string_view message, const std::source_location& location) {
  if (!Logging::ShouldLog(level)) return;
  std::string text = "[" + GetCurrentTimestamp() + "] ";
  text.append(message);
  Logging::Logger::GetInstance().Log(Logging::LogComponent::ServiceMain, level, text, location);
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

  const ConfigSnapshot config = LoadConfiguration();
  ConfigureLogger(config);
  RefreshCrashLogTargets(config.logToFiles);
  StartDatabase();

  try {
    GrpcServerInstance.Set(std::make_shared<brenmoor::service::GrpcServer>());
    GrpcStartupThread = std::thread(GrpcStartupBody);
  } catch (...) {
    LogHost(LogLevel::Error, "Failed to create gRPC server");
  }

  try {
    std::thread(SensorServiceWatchdog).detach();
  } catch (...) {
  }

  auto http = std::make_shared<brenmoor::service::HttpServer>();
  http->SetServiceStopRequester(&ServiceManager::RequestServiceStop);
  HttpServerInstance.Set(http);

  const UiFolderSelection ui = SelectUiFolder();
  if (const auto port = StartWebServer(*http, ui.folder)) {
    LogHost(LogLevel::Info,
            "HTTP server listening on port " + std::to_string(*port) + ", UI path = " + ui.folder);
    ConfigManager::GetInstance().WriteCanonicalConfig({{"HTTP_PORT", std::to_string(*port)}});
    if (ui.found) ConnectBridge(*http);
  } else {
    LogHost(LogLevel::Error, "Failed to start HTTP server on any port in range 8123-8140");
  }
  http.reset();

  LogHost(LogLevel::Info, "Service is running. Press Ctrl+C to stop.");

  auto& database = Database::DbOperationsHandler::GetInstance();
  SystemMonitoring::SystemMonitorThreadSafe software_db(&database);
  Workers::WorkerThreads workers;
  workers.Start(software_db);

  StartHealthEngine(&database);
  RunMainLoop();
  workers.Join();
}

}  // namespace Brenmoor
