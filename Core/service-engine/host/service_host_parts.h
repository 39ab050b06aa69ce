#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Core/service-engine/workers/worker_services.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// The parts the service host brings up and takes down, one call per step, so
// that the order of the steps and the threads the host starts can be tested
// with fakes instead of the real servers, the database and the fixed ports.
// A step that fails throws or logs; the host logs what it throws and goes on
// with the next step.
class ServiceHostParts {
 public:
  virtual ~ServiceHostParts() = default;

  // Start-up, in this order.
  virtual void StartDatabase() = 0;
  // Creates the telemetry host; throws when it cannot.
  virtual void CreateTelemetryServer() = 0;
  // Starts the telemetry host listening on `address`; runs on the host's
  // start-up thread. Throws when it failed for good.
  virtual void StartTelemetryServer(const std::string& address) = 0;
  // Releases the telemetry host after its start failed.
  virtual void DropTelemetryServer() = 0;
  // Whether the sensor service is ready; empty when there is no telemetry host.
  virtual std::optional<bool> SensorServiceReady() = 0;
  // Which sensor service was started and where it was waited for, or where
  // it was looked for; for the reason given when it never became ready.
  virtual std::string SensorServiceWhereabouts() { return {}; }
  // Creates the web server (not yet listening).
  virtual void CreateWebServer() = 0;
  virtual bool StartWebServer(int port, const std::string& ui_folder) = 0;
  // Hands the web server to the telemetry host and gives it its bridge.
  virtual void ConnectWebServer() = 0;
  virtual Workers::WorkerServices WorkerServices() = 0;
  // What the software monitor thread records into; lives as long as the parts.
  virtual SystemMonitoring::SystemMonitorThreadSafe& SoftwareDatabase() = 0;
  virtual void StartHealthEngine() = 0;
  // Called at every heartbeat before the session's: tries again to open a
  // database that could not be opened (or given its tables) so far, without
  // logging each failure again. False while it is not ready; the session
  // heartbeat then has nothing to write and is left out.
  virtual bool DatabaseReady() { return true; }
  // Writes the session heartbeat; the session's id. Throws on failure.
  virtual long long UpdateSessionHeartbeat() = 0;

  // Shut-down, in this order.
  virtual void SuppressUpdateEvents() = 0;
  virtual bool HasTelemetryServer() = 0;
  virtual void StopTelemetryServer() = 0;  // stops and releases it
  virtual bool HasWebServer() = 0;
  // Stops and releases it; its wait for the requests in progress ends by
  // `requests_until`.
  virtual void StopWebServer(brenmoor::platform::SteadyTime requests_until) = 0;
  // Stops the engine and saves its models; it waits for a training run at
  // most until `training_until`, and for the database writer to run those
  // saves at most until `drain_until`. False when it left a training run
  // running, which the process's end must not release.
  virtual bool StopHealthEngine(brenmoor::platform::SteadyTime training_until,
                                brenmoor::platform::SteadyTime drain_until) = 0;
  // After StopHealthEngine: false when a save of its stop failed (the
  // engine's stop has said which and why).
  virtual bool HealthEngineSavedAll() { return true; }
  virtual void EndSession() = 0;
  // Waits up to `limit` (10 s at most) for queued database writes; false
  // when they did not drain.
  virtual bool DrainDatabaseWrites(std::chrono::milliseconds limit) = 0;
  virtual void ShutDownDatabase() = 0;
};

// The real parts: the database facade, GrpcServer and HttpServer (kept in
// GrpcServerInstance and HttpServerInstance), the bridge, the health engine
// and the update manager.
std::shared_ptr<ServiceHostParts> ProductionServiceHostParts();

}  // namespace Brenmoor
