#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

// One HTTP(S) request and its answer, for the calls to the cloud backend.
// Every phase has its own time limit and the answer's body is bounded, so a
// slow or hostile server can hold the caller only for the sum of the limits
// and never fill its memory.

namespace brenmoor::platform {

struct HttpTimeouts {
  std::chrono::milliseconds resolve{1000};
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds send{1000};
  std::chrono::milliseconds receive{1000};
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "OPTIONS"
  std::string url;             // https://, or http:// to a loopback address (else refused)
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value", without line ends
  std::string body;
  HttpTimeouts timeouts;
  // An answer whose body grows beyond this is cut off and fails.
  std::size_t max_body_bytes = 1 << 20;
  // A request ends (failed) soon after this is requested, so that shut-down
  // need not wait out the time-outs.
  StopSignal cancel;
};

struct HttpResponse {
  bool answered = false;   // a status line arrived
  bool complete = false;   // the whole answer arrived within the limits
  long status = 0;         // 0 when none arrived
  bool too_large = false;  // the body went beyond max_body_bytes (then empty)
  std::string body;
  std::string error;  // what failed, for the caller's log; empty on success

  // A whole answer with a 2xx status.
  bool Ok() const { return answered && complete && status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks the calling thread for at most the sum of the request's time-outs.
  virtual HttpResponse Send(const HttpRequest& request) = 0;
};

struct CurlHttpClientOptions {
  // Certificates that https servers are checked against; empty: the
  // system's store. Peer and host name are always verified.
  std::string ca_file;
};

std::shared_ptr<HttpClient> MakeCurlHttpClient(CurlHttpClientOptions options = {});

}  // namespace brenmoor::platform
