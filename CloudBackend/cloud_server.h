#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CloudBackend/cloud_store.h"

namespace brenmoor::cloud {
class BackendHttpsServer;
}

// The HTTPS front of the backend: the four functions the machines call under
// /functions/v1/, and the OPTIONS answer their connectivity probe looks for.

namespace brenmoor::cloud {

struct CloudServerOptions {
  std::string listen_address = "127.0.0.1";
  int port = 8443;  // 0 takes any free port; port() tells which
  std::string certificate_file;  // PEM, the chain the machines verify
  std::string key_file;          // PEM private key of the certificate
  std::shared_ptr<CloudStore> store;
  // The one limit on a request body, whatever its content type.
  std::size_t max_body_bytes = 1024 * 1024;
  // Each connection holds a worker from the time it is taken until it is
  // closed, idle or not; this many leave room for the fleet beside dozens
  // of idle or slow clients.
  int threads = 64;
  // Seconds a connection may stay silent before its request (and between
  // two requests on one connection), and a read of a request may wait. The
  // machines give up on a phase after 1.2 s, so nothing they send waits this
  // long; a client that does only holds a worker from the others.
  int idle_timeout_s = 2;
  int read_timeout_s = 2;
  // How far back priors and advice look, and how long machines may keep them.
  int default_days = 7;
  std::int64_t priors_ttl_s = 3600;
  std::int64_t advice_cache_ttl_s = 900;
  // Unix milliseconds; the system clock unless a test sets it.
  std::function<std::int64_t()> now_ms;
};

class CloudServer {
 public:
  explicit CloudServer(CloudServerOptions options);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  // Loads the certificate, binds and starts serving on a thread of its own.
  // False, with the reason in `error`, when any of that fails.
  bool Start(std::string* error);

  // Stops accepting, lets requests in flight finish and joins the thread.
  void Stop();

  int port() const { return port_; }

 private:
  void AddRoutes();

  CloudServerOptions options_;
  std::unique_ptr<BackendHttpsServer> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace brenmoor::cloud
