#pragma once

#include <string_view>

namespace brenmoor::platform {

enum class SystemLogType { Error = 1, Warning = 2 };

// The machine's own log, where the service reports warnings and errors that
// an administrator should see even when the service's log files are lost.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Reports one entry under `source`. Never fails: an unavailable system log
  // drops the entry.
  virtual void Report(std::string_view source, SystemLogType type, std::string_view text) = 0;
};

// The process-wide system log: syslog unless a test installed another.
SystemLog& GetSystemLog();

// Tests only: routes every report to `log` (nullptr restores syslog). The
// caller keeps `log` alive until it restores the default.
void SetSystemLogForTesting(SystemLog* log);

}  // namespace brenmoor::platform
