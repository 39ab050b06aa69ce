// StreamTelemetry: a fresh full snapshot per interval to one desktop client.

#include <algorithm>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Platform/crash/crash_signals.h"

namespace brenmoor::service {

namespace {

// A client that goes away is noticed within this time even while the
// stream waits out a long interval: the server tells a synchronous handler
// of a cancellation only when asked.
constexpr std::chrono::milliseconds kCancelCheck(100);

}  // namespace

bool HardwareMonitorServiceImpl::WaitForNextStreamWrite(grpc::ServerContext* context,
                                                        std::chrono::milliseconds interval,
                                                        const platform::StopSignal& stop) {
  const auto deadline = runtime_->SteadyNow() + interval;
  while (true) {
    if (!running_.load()) return false;
    if (context->IsCancelled()) return false;
    const auto now = runtime_->SteadyNow();
    if (now >= deadline) return true;
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kCancelCheck);
    if (!runtime_->WaitFor(slice, stop)) return false;
  }
}

grpc::Status HardwareMonitorServiceImpl::StreamTelemetry(grpc::ServerContext* context,
                                                         const brenmoor::StreamTelemetryRequest* request,
                                                         grpc::ServerWriter<brenmoor::TelemetrySnapshot>* writer) {
  // The handler runs on a thread of the gRPC library, which the runtime did
  // not start: the stream gives it its crash signal stack itself.
  brenmoor::platform::PrepareThreadCrashStack();
  std::uint32_t interval_ms = request->interval_ms();
  if (interval_ms == 0) {
    try {
      interval_ms = ReadConfig().hardwarePollMs;
    } catch (...) {
      interval_ms = 1000;
    }
  }
  const std::chrono::milliseconds interval(interval_ms);
  const platform::StopSignal stop = CurrentStopSignal();
  monitoring::StreamMonitor::StreamSession session(interval_ms, *runtime_);
  session.LogStart();
  grpc::Status status = grpc::Status::OK;
  try {
    while (running_.load()) {
      if (context->IsCancelled()) break;
      const brenmoor::TelemetrySnapshot snapshot = CollectCurrentTelemetry();
      if (!writer->Write(snapshot)) break;
      if (!WaitForNextStreamWrite(context, interval, stop)) break;
    }
  } catch (const std::exception& e) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, "Unknown error in telemetry stream");
  }
  session.LogEnd();
  return status;
}

}  // namespace brenmoor::service
