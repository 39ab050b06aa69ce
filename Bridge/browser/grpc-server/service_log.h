#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <utility>

#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/logging/stop_waits.h"
#include "Platform/runtime/runtime.h"

// Log helpers of the telemetry service: every line goes to "grpc_server".
// The timed form puts the bracketed local time in front, which the logger
// strips again from the file line.

namespace brenmoor::service {

inline void LogService(Brenmoor::Logging::LogLevel level, const std::string& message,
                       const std::source_location& location = std::source_location::current()) {
  if (!Brenmoor::Logging::ShouldLog(level)) return;
  Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::GrpcServer, level, message, location);
}

// Whether a line of `level` would be kept: a line that costs something to
// build (a formatted local time) is only built then.
inline bool ServiceLogKeeps(Brenmoor::Logging::LogLevel level) {
  return Brenmoor::Logging::ShouldLog(level) &&
         Brenmoor::Logging::Logger::GetInstance().Accepts(Brenmoor::Logging::LogComponent::GrpcServer, level);
}

// The time is only formatted for a line the logger keeps: the collector logs
// each cycle at a level that is usually off.
inline void LogServiceTimed(Brenmoor::Logging::LogLevel level, const std::string& message,
                            const std::source_location& location = std::source_location::current()) {
  if (!ServiceLogKeeps(level)) return;
  Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::GrpcServer, level,
                                               "[" + GetCurrentTimestamp() + "] " + message, location);
}

// One wait of a stop: says what it waits for before it waits and how long
// it took after, at Warn when that was long, so that a slow stop names its
// cause whatever the log level.
class StopWait {
 public:
  static constexpr std::chrono::milliseconds kLong{2000};

  StopWait(const platform::Runtime& runtime, std::string what,
           const std::source_location& location = std::source_location::current())
      : runtime_(runtime), what_(std::move(what)), start_(runtime.SteadyNow()), location_(location),
        named_(runtime, what_, Brenmoor::Logging::NamedStopWait::Said::ByOwner) {
    LogService(Brenmoor::Logging::LogLevel::Info, "Stopping: waiting for " + what_, location_);
  }
  ~StopWait() {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.SteadyNow() - start_);
    LogService(took >= kLong ? Brenmoor::Logging::LogLevel::Warn : Brenmoor::Logging::LogLevel::Info,
               "Stopping: " + what_ + " took " + std::to_string(took.count()) + " ms", location_);
  }
  StopWait(const StopWait&) = delete;
  StopWait& operator=(const StopWait&) = delete;

 private:
  const platform::Runtime& runtime_;
  std::string what_;
  platform::SteadyTime start_;
  std::source_location location_;
  // Named for the host, which says what a stop that ran out of time still waits for.
  Brenmoor::Logging::NamedStopWait named_;
};

}  // namespace brenmoor::service
