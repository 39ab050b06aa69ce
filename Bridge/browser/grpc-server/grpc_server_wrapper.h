#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Bridge/browser/grpc-server/telemetry_service_options.h"
#include "Core/hardware-monitoring/capabilities/sensor_capabilities.h"
#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace grpc {
class Server;
}

namespace brenmoor::service {

class ConnectionListener;
class FreshSnapshot;
class HardwareMonitorServiceImpl;
class HttpServer;

// The host of the telemetry service: it owns the service, publishes it as
// brenmoor.HardwareMonitorService and offers it in process to the web
// server, whose calls run the same handlers on the caller's thread.
class GrpcServer {
 public:
  // Creates the telemetry service over this machine's hardware monitor;
  // throws what creating it throws.
  GrpcServer();
  explicit GrpcServer(TelemetryServiceOptions options);
  // The same with the service `make_service` builds (tests, benchmark).
  explicit GrpcServer(const std::function<std::unique_ptr<HardwareMonitorServiceImpl>()>& make_service);
  // Stops, then releases the server and the service.
  ~GrpcServer();

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Initialises the service and listens on `address` ("host:port"; port 0
  // picks a free one). False when the service could not be initialised or
  // the address could not be bound; the service keeps running in the
  // latter case, so the in-process calls still answer. Must return before
  // Stop or the destructor run.
  bool Start(const std::string& address);
  // Stops the service's threads and open streams, then the server; calls
  // still running `grace` later (a stream stuck on a client that stopped
  // reading) are cancelled. Never throws; harmless when repeated. The usual
  // grace is long enough for a stream that is collecting (a slow drive read
  // included) to finish its message and end with OK; it runs on the gRPC
  // library's clock, since it is the library that cancels the calls left.
  static constexpr std::chrono::milliseconds kShutdownGrace{5000};
  void Stop(std::chrono::milliseconds grace = kShutdownGrace);
  // The port the server listens on; 0 when it does not listen.
  int BoundPort() const { return bound_port_.load(); }

  SensorCapabilities GetSensorCapabilities();
  // Hands the web server to the collector for its pushes; not owned.
  void SetHttpServer(HttpServer* server);

  // In-process calls of the web server; each answers the empty value of its
  // type ("{}" for JSON) when there is no service. GetCurrentSensors
  // lets a failing hardware monitor's exception through before the first
  // collection, for the web server's retriever to answer its error object;
  // the others never throw.
  std::string GetCHELearningProgress();
  std::string GetCHEStatistics();
  std::string GetCHEStatus();
  std::string GetCHESummary();
  std::string GetCHEv2Ensemble();
  std::string GetCHEv2Feedback();
  std::string GetCHEv2Thresholds();
  std::string GetNetworkTelemetryJson();
  brenmoor::TelemetrySnapshot GetCurrentTelemetry();
  // The shared fresh snapshot with its JSON text; null without a service.
  std::shared_ptr<const FreshSnapshot> GetFreshTelemetry();
  brenmoor::TelemetrySnapshot GetCurrentSensors();
  brenmoor::TelemetrySnapshot GetCurrentProcesses();
  brenmoor::GetCpuProcessesResponse GetCpuProcesses(int limit);
  brenmoor::GetMemoryProcessesResponse GetMemoryProcesses(int limit);
  brenmoor::GetGpuProcessesResponse GetGpuProcesses(int limit);
  brenmoor::GetDiskProcessesResponse GetDiskProcesses(int limit);
  brenmoor::GetNetworkProcessesResponse GetNetworkProcesses(int limit);
  brenmoor::HardwareInventory GetHardwareInventory();
  void RefreshDiskDataWithReset();
  void SetActiveView(const std::string& view);

  HardwareMonitorServiceImpl* service() { return service_.get(); }

 private:
  std::unique_ptr<HardwareMonitorServiceImpl> service_;
  std::unique_ptr<grpc::Server> server_;
  // Accepts the port's connections for `server_`.
  std::unique_ptr<ConnectionListener> listener_;
  std::atomic<int> bound_port_{0};
  // The server was shut down: the release's own stop does not wait for
  // (and say) its calls again.
  std::atomic<bool> server_shut_down_{false};
};

}  // namespace brenmoor::service
