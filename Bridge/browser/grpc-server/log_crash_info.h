#pragma once

#include <exception>
#include <string>

namespace brenmoor::service {

// Appends "[time] message[ - Exception: text]" to "Brenmoor_crash.log" in the
// current directory and writes "[CRASH] ..." to standard error. Never throws.
void LogCrashInfo(const std::string& message, const std::exception* error = nullptr);

}  // namespace brenmoor::service
