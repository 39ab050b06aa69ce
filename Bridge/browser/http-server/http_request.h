#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::service {

// One request as the connection thread read it.
struct HttpRequest {
  std::string method;   // compared case-sensitively: "GET", "POST", ...
  std::string target;   // as sent in the request line, query string included, not decoded
  std::string version;  // not looked at
  std::string path;     // the target up to its first '?', URL-decoded; routes are chosen on it
  // The request as received: request line, header block and body, up to the
  // first NUL byte. Handlers that read a body may cut it out of this.
  std::string raw;
  std::string body;  // the bytes after the header block (Content-Length of them)
  // Header lines in their order, names lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer_address;  // dotted IPv4 text

  // The value of the first header named `lower_case_name`.
  std::optional<std::string> Header(std::string_view lower_case_name) const;
};

// Fills method, target, version, path and headers from the header block
// (everything before the empty line). Missing request-line tokens stay empty.
void ParseRequestHead(std::string_view head, HttpRequest& request);

enum class RequestReadStatus {
  Complete,
  Closed,       // the peer closed or reset before the header block ended
  TimedOut,     // the request did not arrive in time
  TooLarge,     // the header block or the announced body exceeds the limit
  BadRequest,   // an unreadable Content-Length
};

struct RequestReadResult {
  RequestReadStatus status = RequestReadStatus::Closed;
  HttpRequest request;
};

// Reads one request from the connected socket `fd`: up to the end of the
// header block, then the Content-Length bytes of its body. The whole request
// must fit in `max_bytes` and arrive within `timeout`, so a slow or endless
// sender cannot hold a connection thread for ever.
RequestReadResult ReadHttpRequest(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout);

}  // namespace brenmoor::service
