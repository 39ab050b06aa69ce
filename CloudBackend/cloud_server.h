#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/https_front.h"
#include "CloudBackend/machine_rate_limit.h"
#include "Platform/runtime/runtime.h"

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
  // Requests handled at once. A worker takes a request only once the whole
  // of it has come, so no idle or slow client ever holds one.
  int threads = 16;
  // Threads taking TLS handshakes and reading requests; 0: one per
  // processor, at most 8.
  int io_threads = 0;
  // A connection's TLS handshake and whole request must arrive within this
  // of its being taken, whatever it trickles meanwhile; its answer must be
  // taken within the second. The machines give up on a phase after 1.2 s,
  // so none of them ever comes near either.
  std::chrono::milliseconds request_deadline{5000};
  std::chrono::milliseconds answer_deadline{5000};
  int max_connections = 8192;
  // Request body bytes all connections may hold at once; a body beyond is
  // answered 503 (a machine's rollup is about a kilobyte).
  std::size_t max_held_body_bytes = 256 * 1024 * 1024;
  // How far back priors and advice look, and how long machines may keep them.
  int default_days = 7;
  std::int64_t priors_ttl_s = 3600;
  std::int64_t advice_cache_ttl_s = 900;
  // Rollups one machine may send: this many an hour on average, up to the
  // burst at once. A machine sends one per usage state an hour, a few more
  // at its start or when something stands out.
  int rollups_per_hour = 30;
  int rollup_burst = 30;
  // Rows older than this are deleted: when the server starts and then every
  // retention interval. The priors may look back as far.
  int retention_days = 90;
  std::chrono::seconds retention_interval{3600};
  // Clocks, waits and threads; the system's unless a test hands in a fake.
  std::shared_ptr<platform::Runtime> runtime;
  // Unix milliseconds; the runtime's system clock unless a test sets it.
  std::function<std::int64_t()> now_ms;
};

class CloudServer {
 public:
  explicit CloudServer(CloudServerOptions options);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  // Loads the certificate, binds and starts serving and the retention pass.
  // False, with the reason in `error`, when any of that fails.
  bool Start(std::string* error);

  // Stops accepting, lets requests in flight finish and joins the threads.
  void Stop();

  int port() const { return front_ ? front_->port() : 0; }

  // One request, as the front hands it over.
  HttpAnswer Handle(const HttpRequest& request);

 private:
  HttpAnswer IngestRollup(const HttpRequest& request);
  HttpAnswer IngestSignatures(const HttpRequest& request);
  HttpAnswer Advice(const HttpRequest& request);
  HttpAnswer Priors(const HttpRequest& request);
  void RetentionBody();

  CloudServerOptions options_;
  MachineRateLimit rollup_limit_;
  std::unique_ptr<HttpsFront> front_;
  platform::StopSignal stop_retention_;
  platform::RuntimeThread retention_;
};

}  // namespace brenmoor::cloud
