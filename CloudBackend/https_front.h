#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/runtime/runtime.h"

// The backend's HTTPS front: it takes connections, completes their TLS
// handshakes and reads their requests on a few threads that never block,
// and hands each request to a worker only once the whole of it has come.
// A client that sends nothing, or trickles its handshake or its request a
// byte at a time, costs a socket and a few kilobytes until its deadline, and
// never a worker. Every connection serves one request and is closed after
// its answer, as the machines use them.

namespace brenmoor::cloud {

struct HttpRequest {
  std::string method;
  std::string path;   // the target before any "?"
  std::string query;  // after the "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The body was longer than the limit; it was read and dropped.
  bool body_too_large = false;
  // Set when the request could not be read as HTTP (status and reason); the
  // handler answers with that refusal.
  int refusal_status = 0;
  std::string refusal_reason;

  // The first header of that name (lower case), or empty.
  std::string Header(const std::string& name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using RequestHandler = std::function<HttpAnswer(const HttpRequest&)>;

struct HttpsFrontOptions {
  std::string listen_address = "127.0.0.1";
  int port = 8443;  // 0 takes any free port
  std::string certificate_file;
  std::string key_file;
  std::size_t max_body_bytes = 1024 * 1024;
  int workers = 16;     // requests handled at once
  int io_threads = 0;   // threads taking handshakes and requests; 0: one per processor, at most 8
  // From the moment a connection is taken, its TLS handshake and its whole
  // request must arrive within this; then it is closed unanswered.
  std::chrono::milliseconds request_deadline{5000};
  // And its answer must be taken within this once it is ready.
  std::chrono::milliseconds answer_deadline{5000};
  // Connections open at once, all phases together; one beyond is closed as
  // soon as it is taken.
  int max_connections = 8192;
  // Request body bytes all connections may hold at once, read or waiting
  // for a worker; a body beyond is answered 503.
  std::size_t max_held_body_bytes = 256 * 1024 * 1024;
  // The deadlines are read on this runtime's steady clock; threads start on it.
  std::shared_ptr<platform::Runtime> runtime;
};

class HttpsFront {
 public:
  HttpsFront(HttpsFrontOptions options, RequestHandler handler);
  ~HttpsFront();
  HttpsFront(const HttpsFront&) = delete;
  HttpsFront& operator=(const HttpsFront&) = delete;

  // Loads the certificate, binds and starts the threads; false, with the
  // reason in `error`, when any of that fails.
  bool Start(std::string* error);

  // Stops taking connections, drops those whose request has not come whole,
  // lets the requests in hand be answered and joins every thread.
  void Stop();

  int port() const { return port_; }

 private:
  class Impl;
  HttpsFrontOptions options_;
  RequestHandler handler_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// "key=value&..." pairs of a query, with "+" and %XX decoded; a name given
// twice keeps its first value.
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query);

}  // namespace brenmoor::cloud
