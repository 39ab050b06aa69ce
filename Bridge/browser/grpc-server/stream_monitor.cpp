/*
 * Ties a stream's id and its part in the shared atomic count to the lifetime of a session object,
 * so the count also falls when the handler returns early. The log methods are separate calls that
 * read this state and change none of it.
 */
#include "Bridge/browser/grpc-server/stream_monitor.h"

#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::monitoring {

StreamMonitor::StreamSession::StreamSession(std::uint32_t interval_ms, const platform::Runtime& runtime)
    : id_(++stream_counter_), interval_ms_(interval_ms), runtime_(runtime), start_time_(runtime.SteadyNow()) {
  ++active_streams_;
}

StreamMonitor::StreamSession::~StreamSession() { --active_streams_; }

void StreamMonitor::StreamSession::LogStart() const {
  BRENMOOR_LOG(GrpcServer, Info,
               "[StreamTelemetry] Stream #" + std::to_string(id_) + " started with interval: " +
                   std::to_string(interval_ms_) + "ms (Total active streams: " +
                   std::to_string(active_streams_.load()) + ")");
}

void StreamMonitor::StreamSession::LogEnd() const {
  // The cast drops the fraction, so a stream of 1999 ms is logged as 1 second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(runtime_.SteadyNow() - start_time_).count();
  BRENMOOR_LOG(GrpcServer, Info,
               "[StreamTelemetry] Stream #" + std::to_string(id_) + " ended after " + std::to_string(seconds) +
                   " seconds (Remaining active streams: " + std::to_string(active_streams_.load()) + ")");
}

}  // namespace brenmoor::monitoring
