#include "Core/service-engine/host/bridge_retrievers.h"

#include <mutex>
#include <string>
#include <vector>

#include "Core/service-engine/host/service_host.h"

namespace Brenmoor {
namespace {

constexpr const char* kServiceUnavailable =
    "{\"error\": \"gRPC server unavailable\", \"message\": \"Brenmoor service failed to start properly. Please check "
    "that port 50051 is not in use and try running as Administrator.\"}";
constexpr const char* kProcessMonitoringUnavailable =
    "{\"error\": \"gRPC server unavailable\", \"message\": \"Process monitoring requires the gRPC server to be "
    "running.\"}";
constexpr const char* kServerGone = "{\"error\":\"gRPC server not available\"}";

std::string Flag(bool value) { return value ? "true" : "false"; }

std::string SystemStatus() {
  const auto server = GrpcServerInstance.Get();
  if (!server) return kServerGone;
  try {
    const auto caps = server->GetSensorCapabilities();
    return "{\"adminRights\":" + Flag(caps.adminRights) + ",\"lhmAvailable\":" + Flag(caps.lhmAvailable) +
           ",\"smartmonAvailable\":" + Flag(caps.smartmonAvailable) + ",\"cdiAvailable\":" + Flag(caps.cdiAvailable) +
           ",\"adv\":" + Flag(caps.adv) + ",\"r0\":" + Flag(caps.r0) + ",\"dcm\":" + Flag(caps.dcm) + "}";
  } catch (const std::exception& e) {
    return "{\"error\":\"Failed to get system status: " + std::string(e.what()) + "\"}";
  }
}

}  // namespace

void InstallTelemetryRetrievers(brenmoor::service::GrpcBridge& bridge) {
  // The capability flags are the telemetry host's only report so far; the
  // other views join as the host offers them.
  bridge.SetSystemStatusRetriever(SystemStatus);
}

void InstallFallbackRetrievers(brenmoor::service::GrpcBridge& bridge) {
  const auto unavailable = [] { return std::string(kServiceUnavailable); };
  const auto no_processes = [](int) { return std::string(kProcessMonitoringUnavailable); };
  bridge.SetSensorsRetriever(unavailable);
  bridge.SetProcessesRetriever(unavailable);
  bridge.SetTelemetryRetriever(unavailable);
  bridge.SetInventoryRetriever(unavailable);
  bridge.SetNetworkTelemetryRetriever(unavailable);
  bridge.SetHealthPredictionsRetriever(unavailable);
  bridge.SetCpuProcessesRetriever(no_processes);
  bridge.SetMemoryProcessesRetriever(no_processes);
  bridge.SetGpuProcessesRetriever(no_processes);
  bridge.SetDiskProcessesRetriever(no_processes);
  bridge.SetNetworkProcessesRetriever(no_processes);
  bridge.SetSystemStatusRetriever(unavailable);
  bridge.SetCHEStatusRetriever(unavailable);
  bridge.SetCHEStatisticsRetriever(unavailable);
  bridge.SetCHELearningProgressRetriever(unavailable);
  bridge.SetCHEv2EnsembleRetriever(unavailable);
  bridge.SetCHEv2PipelineRetriever(unavailable);
  bridge.SetCHEv2ThresholdsRetriever(unavailable);
  bridge.SetCHEv2FeedbackRetriever(unavailable);
}

void KeepBridgeForProcessLifetime(std::unique_ptr<brenmoor::service::GrpcBridge> bridge) {
  // Never destroyed: a web server still held at exit keeps using its bridge
  // while it stops, after ordinary statics may already be gone.
  static std::mutex* mutex = new std::mutex;
  static auto* bridges = new std::vector<std::unique_ptr<brenmoor::service::GrpcBridge>>;
  std::lock_guard lock(*mutex);
  bridges->push_back(std::move(bridge));
}

}  // namespace Brenmoor
