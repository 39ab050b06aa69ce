#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/runtime/runtime.h"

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

// Where the header block ends and the body begins.
struct HeadEnd {
  std::size_t head_size;   // the header block without its empty line
  std::size_t body_start;
};

// Finds the end of the header block while a request arrives in pieces. Each
// call looks only at the bytes that came since the last one (and the three
// before them, where an end may have begun), so a request that trickles in
// byte by byte costs time in proportion to its size, not to its square.
class HeadEndScanner {
 public:
  // `data` is everything received so far; it only ever grows between calls.
  std::optional<HeadEnd> Find(std::string_view data);
  // How many byte positions the calls so far have looked at.
  std::size_t BytesExamined() const { return examined_; }

 private:
  std::size_t searched_ = 0;  // the bytes known to hold no end
  std::size_t examined_ = 0;
};

// Assembles one request from its bytes as they arrive, without waiting
// itself: the server's event loop hands it whatever a readable socket holds,
// so a slow sender holds no thread. The limits are those of ReadHttpRequest.
class RequestAssembler {
 public:
  enum class State {
    NeedMore,
    Complete,
    TooLarge,    // the header block or the announced body exceeds the limit
    BadRequest,  // an unreadable Content-Length
  };

  explicit RequestAssembler(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // How many bytes it takes at most in the next Add.
  std::size_t Room() const;
  // Adds what arrived; the state after it. Nothing more is added once the
  // state is other than NeedMore.
  State Add(std::string_view bytes);
  // The request, once Complete.
  HttpRequest Take() { return std::move(request_); }

 private:
  const std::size_t max_bytes_;
  std::string data_;
  HeadEndScanner scanner_;
  std::optional<HeadEnd> head_end_;
  std::size_t total_ = 0;  // head and body, once the head is read
  HttpRequest request_;
};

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
// must fit in `max_bytes` and arrive within `timeout` on `runtime`'s clock,
// so a slow or endless sender cannot hold a connection thread for ever.
RequestReadResult ReadHttpRequest(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout,
                                  platform::Runtime& runtime = *platform::SystemRuntime());

}  // namespace brenmoor::service
