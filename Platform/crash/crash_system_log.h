#pragma once

#include <string_view>

namespace brenmoor::platform {

// The system log as seen from a crash handler. The ordinary system log
// (Platform/system_log) goes through syslog(3), which locks and allocates,
// so a process that crashed inside it or inside malloc would hang there.
// This one sends one datagram on a socket connected in advance.

// Connects to the syslog socket at `socket_path`; call outside any handler,
// at install time. Without a listening socket, reports are dropped. A later
// call replaces the connection.
void OpenCrashSystemLog(const char* socket_path = "/dev/log");

// Sends `text` as one error entry under `source`. Async-signal-safe; never
// blocks and never fails visibly.
void ReportCrashToSystemLog(std::string_view source, std::string_view text);

}  // namespace brenmoor::platform
