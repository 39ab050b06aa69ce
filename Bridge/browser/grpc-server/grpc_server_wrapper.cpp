#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"

#include <stdexcept>
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <exception>
#include <utility>

#include "Bridge/browser/grpc-server/connection_listener.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/log_crash_info.h"
#include "Bridge/browser/grpc-server/service_log.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;

namespace {

long long MillisecondsSince(const platform::Runtime& runtime, platform::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime.SteadyNow() - start).count();
}

// Runs one rpc handler in process with a context that belongs to no call.
// The status is dropped: a failing handler hands out what it filled so far.
template <typename Request, typename Response, typename Handler>
Response CallInProcess(HardwareMonitorServiceImpl* service, Handler handler, int limit) {
  Response response;
  if (service == nullptr) return response;
  Request request;
  request.set_limit(static_cast<std::uint32_t>(limit));
  grpc::ServerContext context;
  (service->*handler)(&context, &request, &response);
  return response;
}

}  // namespace

GrpcServer::GrpcServer() : GrpcServer(TelemetryServiceOptions{}) {}

GrpcServer::GrpcServer(TelemetryServiceOptions options)
    : GrpcServer([&options] { return std::make_unique<HardwareMonitorServiceImpl>(std::move(options)); }) {}

GrpcServer::GrpcServer(const std::function<std::unique_ptr<HardwareMonitorServiceImpl>()>& make_service) {
  LogService(LogLevel::Debug, "[DEBUG] GrpcServer constructor called");
  try {
    service_ = make_service();
    if (!service_) throw std::runtime_error("no telemetry service");
    LogService(LogLevel::Debug, "[DEBUG] HardwareMonitorServiceImpl created successfully");
  } catch (const std::exception& e) {
    LogService(LogLevel::Error, std::string("[FATAL] Failed to create HardwareMonitorServiceImpl: ") + e.what());
    throw;
  } catch (...) {
    LogService(LogLevel::Error, "[FATAL] Failed to create HardwareMonitorServiceImpl: Unknown error");
    throw;
  }
}

GrpcServer::~GrpcServer() {
  Stop();
  server_.reset();
  if (!service_) return;
  // The hardware monitor goes with the service: its sensor-service
  // connection, its process, network and drive monitors end here.
  const std::shared_ptr<platform::Runtime> runtime = service_->shared_runtime();
  const StopWait wait(*runtime, "the release of the telemetry service and its hardware monitor");
  service_.reset();
}

bool GrpcServer::Start(const std::string& address) {
  const platform::Runtime& runtime = service_->runtime();
  const auto start = runtime.SteadyNow();
  try {
    if (!service_->Initialize()) {
      LogCrashInfo("Failed to initialize hardware monitor service");
      return false;
    }
    LogService(LogLevel::Info, "[TIMING] Hardware monitor service initialized in " +
                                   std::to_string(MillisecondsSince(runtime, start)) + "ms");
    const auto build_start = runtime.SteadyNow();
    // The port's connections are accepted here and handed to the server one
    // by one, so that each call knows its own connection (see
    // ConnectionListener).
    std::unique_ptr<ConnectionListener> listener = ConnectionListener::Open(address, service_->connection_limits());
    std::unique_ptr<grpc::Server> server;
    if (listener) {
      grpc::ServerBuilder builder;
      builder.RegisterService(service_.get());
      server = builder.BuildAndStart();
    }
    const int selected_port = listener ? listener->port() : 0;
    if (listener_) listener_->Stop();
    server_ = std::move(server);
    if (server_) {
      server_shut_down_ = false;
      listener_ = std::move(listener);
      // Each call's peer as its connection was accepted: the one look-up
      // of the client's account per connection.
      service_->SetConnectionPeers(
          [listener = listener_.get()](std::string_view peer) { return listener->PeerOf(peer); });
      listener_->Start(service_->runtime(),
                       [server = server_.get()](int fd) { grpc::AddInsecureChannelFromFd(server, fd); });
      bound_port_ = selected_port;
      const ConnectionLimits& limits = listener_->limits();
      LogService(LogLevel::Info,
                 "gRPC port: at most " + std::to_string(limits.max_connections) + " connections, " +
                     std::to_string(limits.max_per_owner) + " per account or network, " +
                     std::to_string(limits.descriptor_reserve) + " of " + std::to_string(limits.descriptor_limit) +
                     " descriptors kept free, " + std::to_string(limits.preface_timeout.count()) +
                     " ms for a client's preface");
      LogService(LogLevel::Info, "[TIMING] gRPC server built and started in " +
                                     std::to_string(MillisecondsSince(runtime, build_start)) + "ms");
      // Port 0 asks the system for a free port: the line names the one it gave.
      const bool any_port = address.size() > 2 && address.compare(address.size() - 2, 2, ":0") == 0;
      LogService(LogLevel::Info, "gRPC server listening on " +
                                     (any_port ? address.substr(0, address.size() - 1) + std::to_string(selected_port)
                                               : address));
      return true;
    }
    LogCrashInfo("Failed to start gRPC server on " + address);
    LogService(LogLevel::Error, "Failed to start gRPC server on " + address);
    return false;
  } catch (const std::exception& e) {
    LogCrashInfo("Exception in GrpcServer::Start", &e);
    LogService(LogLevel::Error, std::string("Exception starting gRPC server: ") + e.what());
    return false;
  } catch (...) {
    LogCrashInfo("Unknown exception in GrpcServer::Start");
    LogService(LogLevel::Error, "Unknown exception starting gRPC server");
    return false;
  }
}

void GrpcServer::Stop(std::chrono::milliseconds grace) {
  try {
    // The service first: an open stream leaves its loop only once the
    // service stops, and the server's shut-down waits for every handler.
    if (service_) service_->Shutdown();
    // No connection is handed to the server once it shuts down.
    if (listener_) listener_->Stop();
    if (server_ && !server_shut_down_.exchange(true)) {
      const StopWait wait(service_ ? service_->runtime() : *platform::SystemRuntime(),
                          "the calls in progress (those left after " + std::to_string(grace.count()) +
                              " ms are cancelled)");
      // Every handler returns within moments of the service's stop, except
      // a stream whose client stopped reading: its write waits for room in
      // the flow-control window for as long as the connection lives. Past
      // the grace the server cancels what is left, which ends that write;
      // the shut-down still waits for every handler to return.
      server_->Shutdown(
          gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(grace.count(), GPR_TIMESPAN)));
      bound_port_ = 0;
    }
  } catch (const std::exception& e) {
    LogService(LogLevel::Error, std::string("Exception in GrpcServer::Stop: ") + e.what());
  } catch (...) {
    LogService(LogLevel::Error, "Unknown exception in GrpcServer::Stop");
  }
}

SensorCapabilities GrpcServer::GetSensorCapabilities() {
  bool ready = false;
  bool dcm = false;
  if (service_ && service_->hardware_source()) {
    ready = service_->hardware_source()->GetLHMStatus().ready;
    dcm = service_->hardware_source()->HasDcmSensors();
  }
  SensorCapabilities capabilities = ProbeSensorCapabilities(ready);
  capabilities.dcm = dcm;
  return capabilities;
}

void GrpcServer::SetHttpServer(HttpServer* server) {
  if (service_) service_->SetWebServer(server);
}

std::string GrpcServer::GetCHELearningProgress() { return service_ ? service_->GetCHELearningProgress() : "{}"; }
std::string GrpcServer::GetCHEStatistics() { return service_ ? service_->GetCHEStatistics() : "{}"; }
std::string GrpcServer::GetCHEStatus() { return service_ ? service_->GetCHEStatus() : "{}"; }
std::string GrpcServer::GetCHESummary() { return service_ ? service_->GetCHESummary() : "{}"; }
std::string GrpcServer::GetCHEv2Ensemble() { return service_ ? service_->GetCHEv2Ensemble() : "{}"; }
std::string GrpcServer::GetCHEv2Feedback() { return service_ ? service_->GetCHEv2Feedback() : "{}"; }
std::string GrpcServer::GetCHEv2Thresholds() { return service_ ? service_->GetCHEv2Thresholds() : "{}"; }
std::string GrpcServer::GetNetworkTelemetryJson() { return service_ ? service_->GetNetworkTelemetryJson() : "{}"; }

brenmoor::TelemetrySnapshot GrpcServer::GetCurrentTelemetry() {
  return service_ ? service_->GetCurrentTelemetry() : brenmoor::TelemetrySnapshot{};
}

std::shared_ptr<const FreshSnapshot> GrpcServer::GetFreshTelemetry() {
  return service_ ? service_->GetFreshTelemetry() : nullptr;
}

brenmoor::TelemetrySnapshot GrpcServer::GetCurrentSensors() {
  return service_ ? service_->GetCurrentSensors() : brenmoor::TelemetrySnapshot{};
}

brenmoor::TelemetrySnapshot GrpcServer::GetCurrentProcesses() {
  return service_ ? service_->GetCurrentProcesses() : brenmoor::TelemetrySnapshot{};
}

brenmoor::GetCpuProcessesResponse GrpcServer::GetCpuProcesses(int limit) {
  return CallInProcess<brenmoor::GetCpuProcessesRequest, brenmoor::GetCpuProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetCpuProcesses, limit);
}

brenmoor::GetMemoryProcessesResponse GrpcServer::GetMemoryProcesses(int limit) {
  return CallInProcess<brenmoor::GetMemoryProcessesRequest, brenmoor::GetMemoryProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetMemoryProcesses, limit);
}

brenmoor::GetGpuProcessesResponse GrpcServer::GetGpuProcesses(int limit) {
  return CallInProcess<brenmoor::GetGpuProcessesRequest, brenmoor::GetGpuProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetGpuProcesses, limit);
}

brenmoor::GetDiskProcessesResponse GrpcServer::GetDiskProcesses(int limit) {
  return CallInProcess<brenmoor::GetDiskProcessesRequest, brenmoor::GetDiskProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetDiskProcesses, limit);
}

brenmoor::GetNetworkProcessesResponse GrpcServer::GetNetworkProcesses(int limit) {
  return CallInProcess<brenmoor::GetNetworkProcessesRequest, brenmoor::GetNetworkProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetNetworkProcesses, limit);
}

brenmoor::HardwareInventory GrpcServer::GetHardwareInventory() {
  if (!service_) return brenmoor::HardwareInventory{};
  brenmoor::GetHardwareInventoryRequest request;
  brenmoor::GetHardwareInventoryResponse response;
  grpc::ServerContext context;
  // The desktop host gets what was built so far with the failed status; an
  // in-process caller gets the failure, never a partial inventory.
  const grpc::Status status = service_->GetHardwareInventory(&context, &request, &response);
  if (!status.ok()) throw std::runtime_error(status.error_message());
  return response.current_inventory();
}

void GrpcServer::RefreshDiskDataWithReset() {
  if (service_) service_->RefreshDiskDataWithReset();
}

void GrpcServer::SetActiveView(const std::string& view) {
  if (service_) service_->SetActiveView(view);
}

}  // namespace brenmoor::service
