#pragma once

#include <grpcpp/server_context.h>

#include <cstddef>
#include <exception>
#include <string>

#include "Core/shared-utils/src/logging/logger.h"
#include "hardware_service.pb.h"
#include "telemetry.pb.h"

// The live update that the browser receives on /api/stream once per
// collector cycle: the snapshot written as the browser's compact camelCase
// JSON, trimmed to the view the browser shows, plus that view's process list.
//
// The text is always valid JSON: a NaN or infinite reading is written as 0,
// every byte of a text below 0x20 is escaped, and a graphics memory figure
// that the source could not read (a negative MB count widened to 64 bits)
// is written as 0 rather than as 18446744073709551615 MB.

namespace brenmoor::utils {

class SSEBroadcaster {
 public:
  // The browser's views, as the telemetry service numbers them.
  static constexpr int kDashboard = 0;
  static constexpr int kCpu = 1;
  static constexpr int kGpu = 2;
  static constexpr int kMemory = 3;
  static constexpr int kNetwork = 4;
  static constexpr int kDisk = 5;
  static constexpr int kMotherboard = 6;

  // The process-list sizes fetched for the views that show one.
  static constexpr unsigned kCpuProcessLimit = 80;
  static constexpr unsigned kGpuProcessLimit = 40;
  static constexpr unsigned kMemoryProcessLimit = 40;
  static constexpr unsigned kNetworkProcessLimit = 10;

  // The snapshot's data source under which the telemetry service notes
  // sensor readings older than the sensor service allows (the service's
  // status text, with their age); written to every view as "sensorStatus".
  static constexpr const char* kSensorStatusSource = "Sensors";

  // The "sensors" object for `active_view`. Pure; never throws but for
  // allocation failure. Any view number outside 0..6 writes only the first
  // network adapter.
  static std::string SnapshotToJson(int active_view, const brenmoor::TelemetrySnapshot& snapshot);

  // The whole update object: {"sensors":...} and, for views 1 to 4, the
  // view's process response under "cpuProcesses", "gpuProcesses",
  // "memoryProcesses" or "networkProcesses" (left out when the protobuf
  // printer refuses it). The other three responses are not read.
  static std::string BuildUpdate(int active_view, const brenmoor::TelemetrySnapshot& snapshot,
                                 const brenmoor::GetCpuProcessesResponse& cpu,
                                 const brenmoor::GetMemoryProcessesResponse& memory,
                                 const brenmoor::GetGpuProcessesResponse& gpu,
                                 const brenmoor::GetNetworkProcessesResponse& network);

  // Fills the one response that `active_view` shows by calling the service's
  // rpc handler in process (views 1 to 4: 80 CPU, 40 GPU, 40 memory or 10
  // network processes); other views, and a null service, fill nothing. The
  // handler's status is not examined. `Service` is the telemetry service
  // (any type with the four process handlers of the gRPC service).
  template <typename Service>
  static void PrepareProcessData(Service* service, int active_view, brenmoor::GetCpuProcessesResponse* cpu,
                                 brenmoor::GetMemoryProcessesResponse* memory,
                                 brenmoor::GetGpuProcessesResponse* gpu,
                                 brenmoor::GetNetworkProcessesResponse* network);

  // One cycle's push: fetches the view's process list from `service`, builds
  // the update and hands the text to `send` (the web server's
  // BroadcastTelemetry). Does nothing when `service` is null. Never throws:
  // a failure is logged and that cycle sends nothing.
  template <typename Service, typename Send>
  static void BroadcastUpdate(int active_view, const brenmoor::TelemetrySnapshot& snapshot, Service* service,
                              Send&& send);

 private:
  static void LogFetched(std::size_t count, const char* kind);
  static void LogFailure(const std::string& reason);
};

template <typename Service>
void SSEBroadcaster::PrepareProcessData(Service* service, int active_view, brenmoor::GetCpuProcessesResponse* cpu,
                                        brenmoor::GetMemoryProcessesResponse* memory,
                                        brenmoor::GetGpuProcessesResponse* gpu,
                                        brenmoor::GetNetworkProcessesResponse* network) {
  if (service == nullptr) return;
  grpc::ServerContext context;
  switch (active_view) {
    case kCpu: {
      brenmoor::GetCpuProcessesRequest request;
      request.set_limit(kCpuProcessLimit);
      service->GetCpuProcesses(&context, &request, cpu);
      LogFetched(static_cast<std::size_t>(cpu->processes_size()), "CPU");
      break;
    }
    case kGpu: {
      brenmoor::GetGpuProcessesRequest request;
      request.set_limit(kGpuProcessLimit);
      service->GetGpuProcesses(&context, &request, gpu);
      LogFetched(static_cast<std::size_t>(gpu->processes_size()), "GPU");
      break;
    }
    case kMemory: {
      brenmoor::GetMemoryProcessesRequest request;
      request.set_limit(kMemoryProcessLimit);
      service->GetMemoryProcesses(&context, &request, memory);
      LogFetched(static_cast<std::size_t>(memory->processes_size()), "Memory");
      break;
    }
    case kNetwork: {
      brenmoor::GetNetworkProcessesRequest request;
      request.set_limit(kNetworkProcessLimit);
      service->GetNetworkProcesses(&context, &request, network);
      LogFetched(static_cast<std::size_t>(network->processes_size()), "Network");
      break;
    }
    default:
      break;
  }
}

template <typename Service, typename Send>
void SSEBroadcaster::BroadcastUpdate(int active_view, const brenmoor::TelemetrySnapshot& snapshot, Service* service,
                                     Send&& send) {
  if (service == nullptr) return;
  // The collector thread calls this every cycle; nothing may leave it.
  try {
    brenmoor::GetCpuProcessesResponse cpu;
    brenmoor::GetMemoryProcessesResponse memory;
    brenmoor::GetGpuProcessesResponse gpu;
    brenmoor::GetNetworkProcessesResponse network;
    PrepareProcessData(service, active_view, &cpu, &memory, &gpu, &network);
    send(BuildUpdate(active_view, snapshot, cpu, memory, gpu, network));
  } catch (const std::exception& e) {
    LogFailure(e.what());
  } catch (...) {
    LogFailure("unknown exception");
  }
}

}  // namespace brenmoor::utils
