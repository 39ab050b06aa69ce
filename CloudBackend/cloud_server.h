#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/fleet_answers.h"
#include "CloudBackend/https_front.h"
#include "CloudBackend/machine_rate_limit.h"
#include "Platform/runtime/runtime.h"

// The HTTPS front of the backend: the four functions the machines call under
// /functions/v1/, and the OPTIONS answer their connectivity probe looks for.

namespace brenmoor::cloud {

// The body ceilings of the functions: a rollup with its machine summary is
// about 2 KB, a signatures payload of 20 processes under 12 KB, an advice
// request a few hundred bytes. The priors are asked with GET and no body.
inline constexpr std::size_t kRollupBodyBytes = 16 * 1024;
inline constexpr std::size_t kSignaturesBodyBytes = 32 * 1024;
inline constexpr std::size_t kAdviceBodyBytes = 8 * 1024;
inline constexpr std::size_t kPriorsBodyBytes = 0;

struct CloudServerOptions {
  std::string listen_address = "127.0.0.1";
  int port = 8443;  // 0 takes any free port; port() tells which
  std::string certificate_file;  // PEM, the chain the machines verify
  std::string key_file;          // PEM private key of the certificate
  std::shared_ptr<CloudStore> store;
  // The one limit on a request body, whatever its content type; each
  // function has a lower one of its own (kRollupBodyBytes and the others
  // below), checked before a byte of the body is parsed.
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
  // Connections open at once, shared out by network and address.
  int max_connections = 8192;
  // A request read whole waits at most this long for a worker, and at most
  // this many wait; beyond, it is answered 503 at once. The machines give
  // up 1.2 s after their request is sent.
  std::chrono::milliseconds queue_wait{800};
  std::size_t max_queued = 1024;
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
  // Counted per machine and address, so that a client that knows another
  // machine's id cannot spend that machine's allowance.
  int rollups_per_hour = 30;
  int rollup_burst = 30;
  // Priors and advice requests one address may make a minute (after a
  // quiet spell, as many at once); one more is answered 429 at once.
  int reads_per_address_per_minute = 60;
  // Signature payloads: each needs a rollup of the same bucket and state
  // from the same address within the last 10 minutes (the machine sends its
  // signatures right after it); per machine and per address an hour.
  int signatures_per_machine_per_hour = 8;
  int signatures_per_address_per_hour = 240;
  // How old the figures the priors and the advice are drawn from may be;
  // each bucket's are worked out again at most this often.
  std::int64_t figures_max_age_ms = 60000;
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

  // The answer a request gets without a worker, or none when it needs one.
  std::optional<HttpAnswer> QuickAnswer(const HttpRequest& request);

 private:
  // What the priors and the advice of one bucket and window are drawn from;
  // the windows are a fixed few (kWindows), whatever a request asks.
  struct FleetView {
    std::int64_t computed_ms = 0;
    std::vector<FleetFigure> figures;
    std::vector<KnownProcess> processes;  // the most a priors answer gives, per state
  };
  // All members under views_mutex_.
  struct FleetViewSlot {
    std::shared_ptr<const FleetView> view;
    // While one request works the view out, others wait for `done` (a
    // second at most) rather than each asking the store in turn.
    bool computing = false;
    platform::StopSignal done;
    // When working it out last failed (-1: it did not), and why: until the
    // retry time has passed, readers are answered at once with that.
    std::int64_t failed_ms = -1;
    std::string failure;
  };
  std::shared_ptr<const FleetView> View(const std::string& bucket_key, int days);

  // A rollup's leave for one signatures payload.
  struct Ticket {
    std::string machine_hash;
    std::int64_t expires_ms;
  };
  static std::string TicketKey(const std::string& address, const std::string& bucket_key, const std::string& state);
  void GrantTicket(const std::string& key, const std::string& machine_hash, std::int64_t now_ms);
  bool HasTicket(const std::string& key, std::int64_t now_ms);
  std::optional<std::string> TakeTicket(const std::string& key, std::int64_t now_ms);
  // A request past the quick checks.
  HttpAnswer Serve(const HttpRequest& request);

  HttpAnswer IngestRollup(const HttpRequest& request);
  HttpAnswer IngestSignatures(const HttpRequest& request);
  HttpAnswer Advice(const HttpRequest& request);
  HttpAnswer Priors(const HttpRequest& request);
  void RetentionBody();

  CloudServerOptions options_;
  MachineRateLimit rollup_limit_;
  MachineRateLimit read_limit_;
  MachineRateLimit machine_signature_limit_;
  MachineRateLimit address_signature_limit_;
  std::mutex views_mutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<FleetViewSlot>> views_;
  std::mutex tickets_mutex_;
  std::map<std::string, std::vector<Ticket>> tickets_;
  std::unique_ptr<HttpsFront> front_;
  platform::StopSignal stop_retention_;
  platform::RuntimeThread retention_;
};

}  // namespace brenmoor::cloud
