#pragma once

#include <string>

#include "Core/shared-utils/src/logging/logger.h"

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

}  // namespace brenmoor::service
