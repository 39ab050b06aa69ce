/*
 * Records a crash message in a file and on standard error, falling back to a shorter error line
 * when any step throws.
 */
#include "Bridge/browser/grpc-server/log_crash_info.h"

#include <ctime>
#include <iostream>
#include <string>

#include "Platform/crash/crash_files.h"

namespace brenmoor::service {

void LogCrashInfo(const std::string& message, const std::exception* error) {
  try {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format yields 19 characters for a four-digit year, plus the terminator, so 32 bytes
    // suffice.
    char time_text[32];
    std::strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local);
    std::string detail = message;
    if (error != nullptr) detail += std::string(" - Exception: ") + error->what();
    // Never through a link, and for root only, whatever the umask.
    platform::CrashFile file("Brenmoor_crash.log", platform::CrashFile::Mode::Append);
    file.Write("[" + std::string(time_text) + "] " + detail + "\n");
    // Reached only after the file write returned; if that throws, the [FATAL] line appears
    // instead, without the exception's text.
    std::cerr << "[CRASH] " << detail << std::endl;
  } catch (...) {
    try {
      std::cerr << "[FATAL] Failed to log crash info: " << message << std::endl;
    } catch (...) {
    }
  }
}

}  // namespace brenmoor::service
