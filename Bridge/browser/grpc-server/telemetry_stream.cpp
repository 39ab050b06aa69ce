// StreamTelemetry: a fresh full snapshot per interval to one desktop client;
// streams whose ticks meet share one collection.

#include <algorithm>
#include <utility>

#include "Bridge/browser/grpc-server/collector_timing.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Platform/crash/crash_signals.h"

namespace brenmoor::service {

namespace {

// A client that goes away is noticed within this time even while its
// stream waits out a long interval; a stream with a shorter interval finds
// out itself before its next write. Each check polls the call, so checking
// every stream ten times a second cost more than the streams' writes did.
constexpr std::chrono::milliseconds kCancelCheck(1000);
// The watcher's pause while no open stream needs its checks; a new stream or
// the service's stop ends it.
constexpr std::chrono::hours kIdleWatch(24);

// Runs `done` on every way out of a scope.
template <typename Done>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Done done) : done_(std::move(done)) {}
  ~AtScopeEnd() { done_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Done done_;
};

// Gives the stream's place back on every way out of the handler.
class StreamPlace {
 public:
  StreamPlace(StreamPlaces& places, StreamPlaces::Holder holder) : places_(places), holder_(std::move(holder)) {}
  ~StreamPlace() { places_.Give(holder_); }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  StreamPlaces& places_;
  StreamPlaces::Holder holder_;
};

}  // namespace

StreamPlaces::Refusal HardwareMonitorServiceImpl::TakeStreamPlace(const StreamPeer& peer,
                                                                  StreamPlaces::Holder& holder) {
  // Told by the owner of the peer's socket: every local account may connect,
  // and the desktop host must find a place whatever another account holds.
  return stream_places_.Take(peer, holder);
}

void HardwareMonitorServiceImpl::SetConnectionPeers(
    std::function<std::optional<StreamPeer>(std::string_view peer)> find) {
  std::lock_guard lock(connection_peers_mutex_);
  connection_peers_ = std::move(find);
}

void HardwareMonitorServiceImpl::WatchStream(grpc::ServerContext* context, std::chrono::milliseconds interval,
                                              const platform::StopSignal& ended) {
  const platform::StopSignal stop = CurrentStopSignal();
  std::lock_guard lock(watch_mutex_);
  if (!running_.load() || stop.Requested()) {
    ended.Request();
    return;
  }
  const bool long_pause = interval > kCancelCheck;
  watched_streams_[context] = WatchedStream{ended, long_pause};
  if (!stream_watcher_.Joinable()) {
    stream_watcher_ = runtime_->StartThread("tel-stream-watch", [this, stop] { WatchStreams(stop); });
  }
  if (long_pause) watcher_wake_.Request();
}

void HardwareMonitorServiceImpl::UnwatchStream(grpc::ServerContext* context) {
  std::lock_guard lock(watch_mutex_);
  watched_streams_.erase(context);
}

void HardwareMonitorServiceImpl::WatchStreams(platform::StopSignal stop) {
  while (true) {
    bool idle = true;
    platform::StopSignal wake;
    {
      std::lock_guard lock(watch_mutex_);
      // Checked under the lock that the stop's wake-up takes: a stop
      // requested after this finds the fresh wake signal to end the pause.
      if (stop.Requested()) break;
      for (const auto& [context, watched] : watched_streams_) {
        if (!watched.long_pause) continue;
        if (context->IsCancelled()) watched.ended.Request();
        idle = false;
      }
      if (idle) {
        watcher_wake_ = platform::StopSignal();
        wake = watcher_wake_;
      }
    }
    runtime_->WaitFor(idle ? std::chrono::nanoseconds(kIdleWatch) : std::chrono::nanoseconds(kCancelCheck),
                      idle ? wake : stop);
  }
  std::lock_guard lock(watch_mutex_);
  for (const auto& [context, watched] : watched_streams_) watched.ended.Request();
}

void HardwareMonitorServiceImpl::StopStreamWatcher() {
  platform::RuntimeThread watcher;
  {
    std::lock_guard lock(watch_mutex_);
    watcher_wake_.Request();
    for (const auto& [context, watched] : watched_streams_) watched.ended.Request();
    watcher = std::move(stream_watcher_);
  }
  watcher.Join();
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
  std::optional<StreamPeer> accepted_peer;
  {
    std::lock_guard lock(connection_peers_mutex_);
    if (connection_peers_) accepted_peer = connection_peers_(context->peer());
  }
  StreamPeer peer = accepted_peer ? std::move(*accepted_peer) : DescribeStreamPeer(context->peer());
  if (options_.peer_account) {
    peer.account = options_.peer_account(context->peer());
    peer.local = peer.local || peer.account.has_value();
  }
  StreamPlaces::Holder holder;
  if (const StreamPlaces::Refusal refusal = TakeStreamPlace(peer, holder); refusal != StreamPlaces::Refusal::kNone) {
    std::string why;
    switch (refusal) {
      case StreamPlaces::Refusal::kAccountShareTaken:
        why = "Too many telemetry streams of this account: at most " +
              std::to_string(options_.max_streams_per_local_account) + " may be open for one local account";
        break;
      case StreamPlaces::Refusal::kUnknownShareTaken:
        why = "Too many telemetry streams from local clients whose account cannot be told: at most " +
              std::to_string(options_.max_streams_per_local_account) + " may be open for them together";
        break;
      case StreamPlaces::Refusal::kKeptForServiceAccounts:
        why = "Too many telemetry streams: " + std::to_string(options_.service_stream_reserve) +
              " places are kept for root and the service's own account";
        break;
      case StreamPlaces::Refusal::kPeerShareTaken:
        why = "Too many telemetry streams from " + peer.address + ": at most " +
              std::to_string(options_.max_streams_per_remote_peer) + " may be open from one address";
        break;
      case StreamPlaces::Refusal::kRemoteShareTaken:
        why = "Too many telemetry streams from other machines: " + std::to_string(options_.loopback_stream_reserve) +
              " places are kept for this machine";
        break;
      default:
        why = "Too many telemetry streams: at most " + std::to_string(options_.max_streams) + " may be open at once";
    }
    LogService(Brenmoor::Logging::LogLevel::Warn, "[StreamTelemetry] Stream refused: " + why);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, why);
  }
  monitoring::StreamMonitor::StreamSession session(static_cast<std::uint32_t>(interval.count()), *runtime_);
  // Declared after the session: the place is free again before the session
  // stops counting the stream, so whoever sees the count drop finds it free.
  const StreamPlace place(stream_places_, holder);
  session.LogStart();
  grpc::Status status = grpc::Status::OK;
  try {
    // Requested when the client goes away or the service stops.
    const platform::StopSignal ended;
    WatchStream(context, interval, ended);
    const AtScopeEnd unwatch([this, context] { UnwatchStream(context); });
    while (running_.load()) {
      if (context->IsCancelled()) break;
      const std::shared_ptr<const FreshSnapshot> snapshot = GetFreshTelemetry();
      if (!writer->Write(snapshot->message())) break;
      if (!running_.load() || !runtime_->WaitFor(interval, ended)) break;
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
