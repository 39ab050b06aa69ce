#pragma once

#include <string>
#include <string_view>

namespace brenmoor::service {

// Server-sent event framing (text/event-stream).

// The head of an event-stream answer; it has no Content-Length.
inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";

// The browser waits this long before it reconnects a dropped stream.
inline constexpr std::string_view kRetryHint = "retry: 3000\n\n";

// A comment line that keeps idle streams open through proxies and lets the
// server notice peers that went away.
inline constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

// "data: <json>\n\n". A payload with line breaks is sent as one "data:" line
// per line, which the browser joins back with line feeds, so a line break can
// never end the message early or smuggle in a field.
std::string FormatDataMessage(std::string_view json);

// "event: <name>\n" followed by the data lines. Line breaks are removed from
// the name for the same reason.
std::string FormatEventMessage(std::string_view event_name, std::string_view json);

}  // namespace brenmoor::service
