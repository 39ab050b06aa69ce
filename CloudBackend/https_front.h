#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CloudBackend/connection_book.h"
#include "Platform/runtime/runtime.h"

// The backend's HTTPS front: it takes connections and reads their requests
// on a few threads that never block, completes their TLS handshakes on a few
// more that take the networks in turn, and hands each request to a worker
// only once the whole of it has come.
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
  // Who sent it: the IPv4 address, or the /64 prefix of an IPv6 one.
  std::string client_address;
  // The network it came from: the IPv4 /24, or the IPv6 /48.
  std::string client_network;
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
// An answer the loop that read the request gives itself, without a worker:
// empty when the request needs one.
using QuickHandler = std::function<std::optional<HttpAnswer>(const HttpRequest&)>;
// The body ceiling of a method and path, known from the request line.
using BodyLimit = std::function<std::size_t(const std::string& method, const std::string& path)>;

// The TLS state of one connection (OpenSSL's buffers and handshake), counted
// against the memory bound from its first byte on: what brenmoor-cloud's
// resident memory held per state while thousands of clients that each sent
// the first byte of a ClientHello were closed at their deadlines and came
// back (cloud_front_flood --scenario hello), with the one allocator arena
// it runs with: 75 KB. Freed and made again on other threads with an arena
// each, it was over 110 KB and rising.
inline constexpr std::size_t kConnectionStateBytes = 76 * 1024;

PeerKeys KeysOfPeer(const sockaddr_storage& peer);

// The network of an address as the front names it (an IPv4 address, an IPv6
// /64 such as "2001:db8::/64", an IPv4-mapped address counting as IPv4): an
// IPv4 /24, an IPv6 /48. Anything else is no known network (empty). Both the
// sharing out of places and a bucket's figures weigh clients by it.
std::string NetworkOf(const std::string& address);

struct HttpsFrontOptions {
  std::string listen_address = "127.0.0.1";
  int port = 8443;  // 0 takes any free port
  std::string certificate_file;
  std::string key_file;
  std::size_t max_body_bytes = 1024 * 1024;
  // Lower ceilings per route; a body beyond is read, dropped and the request
  // marked too large.
  BodyLimit body_limit;
  // Requests answered on the loop that read them (OPTIONS, refusals, rate
  // limits): they need no worker and never wait behind one.
  QuickHandler quick_handler;
  int workers = 16;     // requests handled at once
  // Requests read whole and waiting for a worker: at most this many, and
  // each for at most this long; beyond either, the loop answers 503 with
  // Retry-After at once, while the machine (which gives up after 1.2 s)
  // still reads it.
  std::size_t max_queued = 1024;
  std::chrono::milliseconds queue_wait{800};
  int io_threads = 0;   // threads taking connections and reading requests; 0: one per processor, at most 8
  // Threads doing the TLS handshakes' work, each step as the client's bytes
  // for it have come, taken by network in turn (HandshakeTurns); 0: one per
  // processor, at most 8.
  int handshake_threads = 0;
  // From the moment a connection is taken, its TLS handshake and its whole
  // request must arrive within this; then it is closed unanswered.
  std::chrono::milliseconds request_deadline{5000};
  // And its answer must be taken within this once it is ready.
  std::chrono::milliseconds answer_deadline{5000};
  // Connections open at once, all phases together, shared out by network
  // and address (ConnectionBook): once all are taken, a newcomer takes the
  // place of a silent connection while any is silent, else of the oldest
  // not yet answering of the party holding the most, or is closed as soon
  // as it is taken.
  int max_connections = 8192;
  // Request body bytes and TLS state (kConnectionStateBytes a connection,
  // from its first byte on) all connections may hold at once, shared out as
  // the places are; a body that cannot have its share is answered 503, a
  // connection that cannot have its TLS state is no longer read until its
  // deadline.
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

  // What the connections hold now: places and memory, and how much of
  // either the silent ones hold; all of it, or one network's.
  ConnectionBook::Held Held() const;
  ConnectionBook::Held HeldByNetwork(const std::string& network) const;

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
