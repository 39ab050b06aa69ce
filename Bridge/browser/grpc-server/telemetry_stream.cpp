// StreamTelemetry: a fresh full snapshot per interval to one desktop client;
// streams whose ticks meet share one collection.

#include <algorithm>

#include "Bridge/browser/grpc-server/collector_timing.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Platform/crash/crash_signals.h"

namespace brenmoor::service {

namespace {

// A client that goes away is noticed within this time even while the
// stream waits out a long interval: the server tells a synchronous handler
// of a cancellation only when asked.
constexpr std::chrono::milliseconds kCancelCheck(100);

// Gives the stream's place back on every way out of the handler.
class StreamPlace {
 public:
  explicit StreamPlace(std::atomic<int>& open) : open_(open) {}
  ~StreamPlace() { --open_; }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  std::atomic<int>& open_;
};

}  // namespace

bool HardwareMonitorServiceImpl::TakeStreamPlace() {
  int open = open_streams_.load();
  do {
    if (open >= options_.max_streams) return false;
  } while (!open_streams_.compare_exchange_weak(open, open + 1));
  return true;
}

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
  std::uint32_t configured_ms = 0;
  if (request->interval_ms() == 0) {
    try {
      configured_ms = ReadConfig().hardwarePollMs;
    } catch (...) {
      configured_ms = 1000;
    }
  }
  const std::chrono::milliseconds interval = StreamInterval(request->interval_ms(), configured_ms);
  const platform::StopSignal stop = CurrentStopSignal();

  if (!TakeStreamPlace()) {
    const std::string limit = std::to_string(options_.max_streams);
    LogService(Brenmoor::Logging::LogLevel::Warn,
               "[StreamTelemetry] Stream refused: " + limit + " streams are open already");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Too many telemetry streams: at most " + limit + " may be open at once");
  }
  monitoring::StreamMonitor::StreamSession session(static_cast<std::uint32_t>(interval.count()), *runtime_);
  // Declared after the session: the place is free again before the session
  // stops counting the stream, so whoever sees the count drop finds it free.
  const StreamPlace place(open_streams_);
  session.LogStart();
  grpc::Status status = grpc::Status::OK;
  try {
    while (running_.load()) {
      if (context->IsCancelled()) break;
      const std::shared_ptr<const FreshSnapshot> snapshot = GetFreshTelemetry();
      if (!writer->Write(snapshot->message())) break;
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
