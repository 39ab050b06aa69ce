/*
 * Builds one server-sent event from a payload and an optional event name; both formatters end in
 * AppendDataLines, which writes the closing blank line.
 */
#include "Bridge/browser/http-server/sse_message.h"

namespace brenmoor::service {
namespace {

void AppendDataLines(std::string& out, std::string_view payload) {
  for (;;) {
    const std::size_t end = payload.find_first_of("\r\n");
    out += "data: ";
    out += payload.substr(0, end);
    out += '\n';
    // Tested after the write, so an empty payload still gives one "data: " line.
    if (end == std::string_view::npos) break;
    // CR LF counts as one line break.
    const std::size_t skip = (payload[end] == '\r' && end + 1 < payload.size() && payload[end + 1] == '\n') ? 2 : 1;
    payload.remove_prefix(end + skip);
  }
  out += '\n';
}

}  // namespace

std::string FormatDataMessage(std::string_view json) {
  std::string message;
  // "data: " and two line feeds: exact when the payload has no line breaks.
  message.reserve(json.size() + 8);
  AppendDataLines(message, json);
  return message;
}

std::string FormatEventMessage(std::string_view event_name, std::string_view json) {
  std::string message = "event: ";
  for (const char c : event_name) {
    if (c != '\r' && c != '\n') message += c;
  }
  message += '\n';
  AppendDataLines(message, json);
  return message;
}

}  // namespace brenmoor::service
