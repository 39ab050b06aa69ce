#include "Bridge/browser/grpc-server/grpc_server.h"

#include <stdexcept>
#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::service {

GrpcServer::GrpcServer() {
  const std::runtime_error error("telemetry service not built yet");
  BRENMOOR_LOG(GrpcServer, Error, std::string("[FATAL] Failed to create HardwareMonitorServiceImpl: ") + error.what());
  throw error;
}

GrpcServer::~GrpcServer() { Stop(); }

bool GrpcServer::Start(const std::string& address) {
  BRENMOOR_LOG(GrpcServer, Error, "Failed to start gRPC server on " + address);
  return false;
}

void GrpcServer::Stop() {}

SensorCapabilities GrpcServer::GetSensorCapabilities() { return SensorCapabilities{}; }

void GrpcServer::SetHttpServer(HttpServer* server) { http_server_.store(server); }

}  // namespace brenmoor::service
