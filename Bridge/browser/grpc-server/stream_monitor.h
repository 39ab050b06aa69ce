#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Platform/runtime/runtime.h"

namespace brenmoor::monitoring {

// Numbers the telemetry streams, counts the open ones and writes their
// start and end lines.
class StreamMonitor {
 public:
  // One per stream, on the handler's stack.
  class StreamSession {
   public:
    // `runtime` times the stream and must outlive the session.
    StreamSession(std::uint32_t interval_ms, const platform::Runtime& runtime);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    void LogStart() const;
    void LogEnd() const;
    std::int32_t id() const { return id_; }

   private:
    std::int32_t id_;
    std::uint32_t interval_ms_;
    const platform::Runtime& runtime_;
    platform::SteadyTime start_time_;
  };

  // Streams whose session exists now.
  static std::int32_t ActiveStreams() { return active_streams_.load(); }

 private:
  static inline std::atomic<std::int32_t> stream_counter_{0};
  static inline std::atomic<std::int32_t> active_streams_{0};
};

}  // namespace brenmoor::monitoring
