/*
 * Connects the service host's start and stop steps to the real database, telemetry server, web
 * server and health engine. Most steps act on process-wide singletons or on the two holders
 * GrpcServerInstance and HttpServerInstance, which the create steps fill and the stop steps empty.
 * Each server must therefore be created before it is started, and ConnectWebServer wires the web
 * server to whichever telemetry server is held at that moment. Steps that find no server in its
 * holder do nothing or say so in their result, so a stop may come in the middle of a start-up.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Bridge/browser/http-server/alerts_api.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_advice_client.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/database_startup.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/service-engine/host/bridge_retrievers.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/host/service_host_parts.h"
#include "Core/service-engine/service_manager.h"
#include "Core/service-engine/update/update_manager.h"
#include "LHMService/integration/lhm_service_loader.h"

namespace Brenmoor {
namespace {

using Logging::LogLevel;

// Keeps almost no state of its own: two objects of this class would work on the same servers,
// engine and database.
class ProductionParts final : public ServiceHostParts {
 public:
  ProductionParts() : software_db_(&Database::DbOperationsHandler::GetInstance()) {}

  void StartDatabase() override {
    auto& startup = Database::DatabaseStartup::GetInstance();
    // Set before Start, so that what the start itself has to say reaches the host's log.
    startup.SetLog([](LogLevel level, const std::string& message) { LogHost(level, message); });
    startup.Start();
  }

  // More than a question: the heartbeat is also when a database that failed to open at the start
  // can still open, which then runs the ready listeners.
  bool DatabaseReady() override { return Database::DatabaseStartup::GetInstance().Heartbeat(); }

  void CreateTelemetryServer() override {
    brenmoor::service::TelemetryServiceOptions options;
    options.runtime = ServiceHostRuntime();
    options.health_engine = &CHE::CHEEngine::GetInstance();
    options.browser_events = {
        {"alerts", "Alerts", std::chrono::seconds(5),
         [](brenmoor::service::HardwareMonitorServiceImpl&) { return brenmoor::service::BuildAlertsJson(); }},
        {"che-summary", "CHE summary", std::chrono::seconds(5),
         [](brenmoor::service::HardwareMonitorServiceImpl& service) { return service.GetCHESummary(); }},
    };
    // The hardware monitor's first process scan runs while the host is
    // made: the service's stop must reach it from the start.
    const brenmoor::platform::StopSignal stop = ServiceStopSignal();
    // The factory captures `options` by reference and moves it away, so it has to run once and
    // before this function returns. `stop` is captured by value instead, because the process
    // monitor may be made from the inner functions after this scope has ended.
    GrpcServerInstance.Set(std::make_shared<brenmoor::service::GrpcServer>([&options, stop] {
      return std::make_unique<brenmoor::service::HardwareMonitorServiceImpl>(
          [stop] {
            brenmoor::hardware::HardwareMonitorSources sources;
            sources.make_process_monitor = [stop] {
              brenmoor::hardware::ProcessMonitor::Options monitor;
              monitor.stop = stop;
              return std::make_unique<brenmoor::hardware::ProcessMonitor>(std::move(monitor));
            };
            return std::make_unique<brenmoor::service::MachineHardwareSource>(std::move(sources));
          },
          std::move(options));
    }));
  }

  void StartTelemetryServer(const std::string& address) override {
    if (auto server = GrpcServerInstance.Get()) server->Start(address);
  }

  // Only empties the holder, without calling Stop; StopTelemetryServer is the step that stops the
  // server first.
  void DropTelemetryServer() override { GrpcServerInstance.Take(); }

  std::optional<bool> SensorServiceReady() override {
    auto server = GrpcServerInstance.Get();
    // No telemetry server means the question has no answer, which callers can tell from a sensor
    // service that is not available.
    if (!server) return std::nullopt;
    return server->GetSensorCapabilities().lhmAvailable;
  }

  std::string SensorServiceWhereabouts() override {
    if (!GrpcServerInstance.Get()) return {};
    const std::string last = brenmoor::hardware::LastLHMServiceStart();
    return last.empty() ? std::string(brenmoor::hardware::kLHMExecutableName) + " was not started yet" : last;
  }

  void CreateWebServer() override {
    brenmoor::service::HttpServerOptions options;
    options.runtime = ServiceHostRuntime();
    // A load benchmark opens its many event streams from one account; the
    // service manager never sets this, and it cannot lower the total limit.
    if (const char* per_account = std::getenv("BRENMOOR_STREAM_CLIENTS_PER_ACCOUNT")) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(per_account, &end, 10);
      // The whole text must be a number above zero: "12x", "" and "0" leave the default. Values
      // too large for the type come back as its maximum, and the min below cuts them to the total
      // limit.
      if (end != per_account && *end == '\0' && value > 0) {
        options.max_stream_clients_per_account = std::min<std::size_t>(value, options.max_stream_clients);
      }
    }
    auto http = std::make_shared<brenmoor::service::HttpServer>(std::move(options));
    // The moment of the request is passed along, not just the request, because the waits of the
    // stop count their time from it. The requester is set before the server goes into the holder,
    // so nobody can get the server from there without it.
    http->SetServiceStopRequester(
        [](brenmoor::platform::SteadyTime requested_at) { ServiceManager::RequestServiceStop(requested_at); });
    HttpServerInstance.Set(std::move(http));
  }

  bool StartWebServer(int port, const std::string& ui_folder) override {
    auto server = HttpServerInstance.Get();
    // False both when no server was created and when the server could not start.
    return server && server->Start(port, ui_folder);
  }

  void ConnectWebServer() override {
    auto server = HttpServerInstance.Get();
    if (!server) return;
    if (auto grpc = GrpcServerInstance.Get()) {
      grpc->SetHttpServer(server.get());
      auto bridge = brenmoor::service::CreateGrpcBridge();
      InstallTelemetryRetrievers(*bridge);
      server->SetGrpcBridge(bridge.get());
      // A view chosen while the server had no bridge yet is handed over now. Errors are swallowed
      // on purpose: an exception leaving here would destroy the bridge while the server already
      // holds a plain pointer to it.
      try {
        const std::string view = server->GetPendingActiveView();
        if (!view.empty()) bridge->SetActiveView(view);
      } catch (...) {
      }
      // Moving the unique_ptr does not move the bridge itself, so the pointer given to the server
      // stays valid.
      KeepBridgeForProcessLifetime(std::move(bridge));
      return;
    }
    LogHost(LogLevel::Error, "WARNING: gRPC server is not available - HTTP endpoints will return error responses");
    LogHost(LogLevel::Error, "The web interface will show a reconnection page instead of live data.");
    // The web server still gets a bridge, one whose retrievers return fixed error objects.
    auto bridge = brenmoor::service::CreateGrpcBridge();
    InstallFallbackRetrievers(*bridge);
    server->SetGrpcBridge(bridge.get());
    KeepBridgeForProcessLifetime(std::move(bridge));
  }

  Workers::WorkerServices WorkerServices() override { return Workers::ProductionWorkerServices(); }

  SystemMonitoring::SystemMonitorThreadSafe& SoftwareDatabase() override { return software_db_; }

  void StartHealthEngine() override {
    LogHost(LogLevel::Info, "[CHE] Initializing Computer Help Engine...");
    auto& engine = CHE::CHEEngine::GetInstance();
    engine.Initialize(std::shared_ptr<void>(), &Database::DbOperationsHandler::GetInstance());
    // A database that opens at a later heartbeat gives the engine what it
    // would have read at the start.
    Database::DatabaseStartup::GetInstance().AddReadyListener([&engine] { engine.TakeUpDatabase(); });
    // The advice source is in place before Start, so the engine has it from its first work on. The
    // pointers and the captured reference stay good because they name singletons.
    CHE::CloudAdviceClientOptions advice;
    advice.runtime = ServiceHostRuntime();
    advice.engine = &engine;
    advice.database = &Database::DbOperationsHandler::GetInstance();
    // Advice goes where the engine's rollups and priors go.
    advice.connection = [&engine] { return engine.GetCloudConnection(); };
    engine.SetCloudAdviceSource(std::make_shared<CHE::CloudAdviceClient>(std::move(advice)));
    engine.Start();
    LogHost(LogLevel::Info, "[CHE] CHE Engine started successfully");
    LogHost(LogLevel::Info, "[CHE] Learning phase: " + engine.GetLearningStatus().phase);
  }

  long long UpdateSessionHeartbeat() override {
    auto& sessions = Database::ActiveTimeEventManager::GetInstance();
    // The id is read after the heartbeat, so the caller gets the one that holds once the heartbeat
    // is done.
    sessions.UpdateSessionHeartbeat();
    return sessions.currentSessionId;
  }

  // The self-updater's part of the shut-down: its events silenced for good,
  // and the removal of leftover staging folders ended (what is left of them
  // is removed after the next start).
  void SuppressUpdateEvents() override {
    auto& updates = UpdateManager::GetInstance();
    updates.SuppressEvents();
    updates.StopBackgroundWork();
  }

  bool HasTelemetryServer() override { return GrpcServerInstance.Get() != nullptr; }

  void StopTelemetryServer() override {
    // The holder is emptied only after Stop returns, so HasTelemetryServer stays true while the
    // stop is under way. A second call finds no server and does nothing.
    if (auto server = GrpcServerInstance.Get()) server->Stop();
    GrpcServerInstance.Take();
  }

  bool HasWebServer() override { return HttpServerInstance.Get() != nullptr; }

  void StopWebServer(brenmoor::platform::SteadyTime requests_until) override {
    // `requests_until` is a point in time, not a duration, so time already spent on earlier steps
    // of the stop is not granted again. The order of Stop and Take is the same as for the
    // telemetry server.
    if (auto server = HttpServerInstance.Get()) server->Stop(requests_until);
    HttpServerInstance.Take();
  }

  // The result does not say whether the models were saved, which is what HealthEngineSavedAll is
  // for. It is false when a training run was still going after the stop, so the caller knows that
  // a thread may still be using the engine.
  bool StopHealthEngine(brenmoor::platform::SteadyTime training_until,
                        brenmoor::platform::SteadyTime drain_until) override {
    LogHost(LogLevel::Info, "Stopping CHE and saving neural models...");
    auto& engine = CHE::CHEEngine::GetInstance();
    // Read before the stop, so the logged figures are those of the running engine.
    const auto status = engine.GetLearningStatus();
    std::ostringstream figures;
    figures << "CHE processed " << status.totalAnomaliesDetected << " anomalies, confidence: " << status.confidenceScore;
    LogHost(LogLevel::Info, figures.str());
    // A stop during start-up can come before the engine was started: then
    // there was nothing to stop and nothing was saved.
    if (engine.Stop(CHE::CHEEngine::StopBounds{training_until, drain_until})) {
      const std::vector<std::string> unsaved = engine.UnsavedAtLastStop();
      if (unsaved.empty()) {
        LogHost(LogLevel::Info, "CHE stopped and models saved successfully.");
      } else {
        // A warning, so that it reaches the system log too: on a full disk
        // the log files may not take it.
        std::string text = "CHE stopped, but not everything it learned was saved: ";
        // The parts are joined into one line, "a; b", so the log carries a single warning however
        // many saves failed.
        for (std::size_t i = 0; i < unsaved.size(); ++i) text += (i == 0 ? "" : "; ") + unsaved[i];
        LogHost(LogLevel::Warn, text + ". The files and rows saved before are kept.");
      }
    } else {
      LogHost(LogLevel::Info, "CHE was not running: nothing to stop, no models saved.");
    }
    return !engine.LeftTrainingRunRunning();
  }

  // Speaks of the engine's last stop, so it is worth asking only after StopHealthEngine.
  bool HealthEngineSavedAll() override { return CHE::CHEEngine::GetInstance().UnsavedAtLastStop().empty(); }

  void EndSession() override { Database::ActiveTimeEventManager::GetInstance().EndCurrentSession(); }

  bool DrainDatabaseWrites(std::chrono::milliseconds limit) override {
    // The limit is narrowed to an int of milliseconds, which holds a little under 25 days. The
    // result tells whether the queue emptied in time, so false means that writes may still be
    // waiting.
    return Database::DbWriteQueue::GetInstance().WaitForDrain(static_cast<int>(limit.count()));
  }

  void ShutDownDatabase() override {
    // A failed shutdown is only logged; the caller gets no result and the stop goes on.
    const auto result = Database::DbOperationsHandler::GetInstance().Shutdown();
    if (result.success) {
      LogHost(LogLevel::Info, "Database shutdown complete.");
    } else {
      LogHost(LogLevel::Warn, "Database shutdown returned error: " + result.error);
    }
  }

 private:
  // Lives as long as this object, and SoftwareDatabase hands out a reference to it, so users of
  // that reference must end before the parts are released.
  SystemMonitoring::SystemMonitorThreadSafe software_db_;
};

}  // namespace

// Each call makes a new object, though its steps reach the same singletons and holders as before.
std::shared_ptr<ServiceHostParts> ProductionServiceHostParts() { return std::make_shared<ProductionParts>(); }

}  // namespace Brenmoor
