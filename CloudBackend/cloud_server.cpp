#include "CloudBackend/cloud_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <exception>
#include <cstring>
#include <mutex>

#include "CloudBackend/fleet_answers.h"
#include "CloudBackend/payloads.h"

namespace brenmoor::cloud {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr std::size_t kMaxRollupsPerAnswer = 20000;
constexpr int kMaxDays = 90;
// The windows the figures are worked out for; a priors request's `days` is
// taken up to the next of them, so that no query makes work of its own: a
// bucket costs at most these four computations a figures age, whatever is
// asked. The machines ask for 7.
constexpr int kWindows[] = {1, 7, 30, kMaxDays};
constexpr int kMaxTop = 100;
constexpr std::int64_t kDayMs = 86400000;
// Bucket and window pairs whose figures are kept; a priors request names
// its own bucket, so this bounds what made-up keys can fill.
constexpr std::size_t kMaxViews = 4096;
// Figures older than this are not served even while the store fails.
constexpr std::int64_t kStaleViewMs = 3600000;
// How long a reader waits for figures another request is working out: the
// machines give up 1.2 s after sending, so a longer wait answers nobody.
constexpr std::chrono::milliseconds kViewWait{1000};
// After figures could not be worked out, readers of the bucket and window
// are refused at once for this long, rather than each trying the store
// again behind the others.
constexpr std::int64_t kFailedViewRetryMs = 5000;
// Signature leaves: how long a rollup's lasts, how many one address, bucket
// and state may hold at once, and how many keys are kept.
constexpr std::int64_t kTicketLifetimeMs = 10 * 60000;
constexpr std::size_t kMaxTicketsPerKey = 64;
constexpr std::size_t kMaxTicketKeys = 100000;

HttpAnswer Answer(int status, const Json::Value& body) {
  return HttpAnswer{status, kJson, WriteCompactJson(body), {}};
}

HttpAnswer Refuse(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["ok"] = false;
  body["error"] = message;
  return Answer(status, body);
}

// 429 with the wait in whole seconds, in the text and as Retry-After.
HttpAnswer TooMany(const std::string& message, std::int64_t wait_ms) {
  const std::int64_t wait_s = (wait_ms + 999) / 1000;
  HttpAnswer answer = Refuse(429, message + std::to_string(wait_s) + " s");
  answer.headers.emplace_back("Retry-After", std::to_string(wait_s));
  return answer;
}

// Every handler runs inside this border: a bad payload is the caller's
// fault (4xx), a failing store is ours and passing (503), and nothing else
// reaches the front.
// A failing store is logged at once, then at most once a second with the
// number of failures in between, so that a hung database fills no disk.
void LogStoreFailure(const char* function, const char* what) {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point last{};
  static long long quiet = 0;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) {
    ++quiet;
    return;
  }
  if (quiet > 0) {
    std::fprintf(stderr, "brenmoor-cloud: %s: store failed: %s (and %lld more failures since the last line)\n",
                 function, what, quiet);
  } else {
    std::fprintf(stderr, "brenmoor-cloud: %s: store failed: %s\n", function, what);
  }
  last = now;
  quiet = 0;
}

template <typename Body>
HttpAnswer Guarded(const char* function, Body body) {
  try {
    return body();
  } catch (const StoreError& e) {
    LogStoreFailure(function, e.what());
    return Refuse(503, "the store is not available");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenmoor-cloud: %s: %s\n", function, e.what());
    return Refuse(500, "internal error");
  }
}

// Reads an optional whole-number query parameter within [low, high].
bool ReadBoundedParameter(const std::vector<std::pair<std::string, std::string>>& query, const char* name, int low,
                          int high, int& value, std::string& error) {
  const auto found = std::find_if(query.begin(), query.end(), [&](const auto& pair) { return pair.first == name; });
  if (found == query.end()) return true;
  const std::string& text = found->second;
  std::size_t used = 0;
  long parsed = 0;
  try {
    parsed = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || parsed < low || parsed > high) {
    error = std::string("\"") + name + "\" must be a whole number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

int WindowFor(int days) {
  for (const int window : kWindows) {
    if (days <= window) return window;
  }
  return kMaxDays;
}

struct Route {
  const char* path;
  const char* method;
};
constexpr Route kRoutes[] = {{"/functions/v1/ingest-rollup", "POST"},
                             {"/functions/v1/ingest-signatures", "POST"},
                             {"/functions/v1/advice", "POST"},
                             {"/functions/v1/priors", "GET"}};

}  // namespace

CloudServer::CloudServer(CloudServerOptions options)
    : options_(std::move(options)),
      rollup_limit_(options_.rollups_per_hour, options_.rollup_burst),
      read_limit_(MachineRateLimit::Per(options_.reads_per_address_per_minute, 60000,
                                        options_.reads_per_address_per_minute)),
      machine_signature_limit_(options_.signatures_per_machine_per_hour, options_.signatures_per_machine_per_hour),
      address_signature_limit_(options_.signatures_per_address_per_hour, options_.signatures_per_address_per_hour) {
  if (!options_.runtime) options_.runtime = platform::SystemRuntime();
  if (!options_.now_ms) {
    options_.now_ms = [runtime = options_.runtime] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(runtime->SystemNow().time_since_epoch()).count();
    };
  }
}

CloudServer::~CloudServer() { Stop(); }

bool CloudServer::Start(std::string* error) {
  if (!options_.store) {
    if (error) *error = "no store";
    return false;
  }
  HttpsFrontOptions front;
  front.listen_address = options_.listen_address;
  front.port = options_.port;
  front.certificate_file = options_.certificate_file;
  front.key_file = options_.key_file;
  front.max_body_bytes = options_.max_body_bytes;
  front.body_limit = [](const std::string&, const std::string& path) -> std::size_t {
    if (path == "/functions/v1/ingest-rollup") return kRollupBodyBytes;
    if (path == "/functions/v1/ingest-signatures") return kSignaturesBodyBytes;
    if (path == "/functions/v1/advice") return kAdviceBodyBytes;
    if (path == "/functions/v1/priors") return kPriorsBodyBytes;
    return 0;
  };
  front.quick_handler = [this](const HttpRequest& request) { return QuickAnswer(request); };
  front.workers = options_.threads;
  front.io_threads = options_.io_threads;
  front.request_deadline = options_.request_deadline;
  front.answer_deadline = options_.answer_deadline;
  front.max_connections = options_.max_connections;
  front.queue_wait = options_.queue_wait;
  front.max_queued = options_.max_queued;
  front.max_held_body_bytes = options_.max_held_body_bytes;
  front.runtime = options_.runtime;
  front_ = std::make_unique<HttpsFront>(front, [this](const HttpRequest& request) { return Serve(request); });
  if (!front_->Start(error)) {
    front_.reset();
    return false;
  }
  stop_retention_ = platform::StopSignal();
  try {
    retention_ = options_.runtime->StartThread("cloud-retention", [this] { RetentionBody(); });
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot start the retention pass: ") + e.what();
    Stop();
    return false;
  }
  return true;
}

void CloudServer::Stop() {
  stop_retention_.Request();
  retention_.Join();
  if (!front_) return;
  front_->Stop();
  front_.reset();
}

void CloudServer::RetentionBody() {
  do {
    const std::int64_t cutoff = options_.now_ms() - std::int64_t{options_.retention_days} * 86400000;
    try {
      const DeletedRows deleted =
          options_.store->DeleteOlderThan(cutoff, [this] { return !stop_retention_.Requested(); });
      if (deleted.rollups + deleted.signatures + deleted.machines > 0) {
        std::fprintf(stderr,
                     "brenmoor-cloud: retention: deleted %lld rollups, %lld signatures and %lld machines older "
                     "than %d days\n",
                     static_cast<long long>(deleted.rollups), static_cast<long long>(deleted.signatures),
                     static_cast<long long>(deleted.machines), options_.retention_days);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "brenmoor-cloud: retention: %s\n", e.what());
    }
  } while (options_.runtime->WaitFor(options_.retention_interval, stop_retention_));
}

std::optional<HttpAnswer> CloudServer::QuickAnswer(const HttpRequest& request) {
  if (request.refusal_status != 0) return Refuse(request.refusal_status, request.refusal_reason);
  const Route* route = nullptr;
  for (const Route& candidate : kRoutes) {
    if (request.path == candidate.path) route = &candidate;
  }
  if (!route) return Refuse(404, "no such function");
  const std::string allow = std::string(route->method) + ", OPTIONS";
  // The machines' connectivity probe sends OPTIONS to the rollup address and
  // counts any answer as reachable.
  if (request.method == "OPTIONS") return HttpAnswer{204, "", "", {{"Allow", allow}}};
  if (request.method != route->method) {
    HttpAnswer answer = Refuse(405, "method not allowed");
    answer.headers.emplace_back("Allow", allow);
    return answer;
  }
  if (request.body_too_large) {
    const std::size_t limit = request.path == "/functions/v1/ingest-rollup"       ? kRollupBodyBytes
                              : request.path == "/functions/v1/ingest-signatures" ? kSignaturesBodyBytes
                              : request.path == "/functions/v1/advice"            ? kAdviceBodyBytes
                                                                                  : kPriorsBodyBytes;
    return Refuse(413, "the body is larger than " + std::to_string(std::min(limit, options_.max_body_bytes)) +
                           " bytes");
  }
  if (request.method == "POST" && request.Header("content-type").rfind("multipart/form-data", 0) == 0) {
    return Refuse(400, "the body must be a JSON document, not a multipart form");
  }
  // Reads cost a worker and, now and then, the store: each address has its
  // share, refused here without either.
  if (request.path == "/functions/v1/priors" || request.path == "/functions/v1/advice") {
    const std::int64_t wait_ms = read_limit_.Take(request.client_address, options_.now_ms());
    if (wait_ms > 0) {
      const std::int64_t wait_s = (wait_ms + 999) / 1000;
      HttpAnswer answer = Refuse(429, "this address has asked more than " +
                                          std::to_string(options_.reads_per_address_per_minute) +
                                          " times a minute; ask again in " + std::to_string(wait_s) + " s");
      answer.headers.emplace_back("Retry-After", std::to_string(wait_s));
      return answer;
    }
  }
  return std::nullopt;
}

HttpAnswer CloudServer::Handle(const HttpRequest& request) {
  if (std::optional<HttpAnswer> quick = QuickAnswer(request)) return *quick;
  return Serve(request);
}

HttpAnswer CloudServer::Serve(const HttpRequest& request) {
  const std::string& path = request.path;
  if (path == "/functions/v1/ingest-rollup") return IngestRollup(request);
  if (path == "/functions/v1/ingest-signatures") return IngestSignatures(request);
  if (path == "/functions/v1/advice") return Advice(request);
  return Priors(request);
}

HttpAnswer CloudServer::IngestRollup(const HttpRequest& request) {
  return Guarded("ingest-rollup", [&] {
    const std::int64_t now_ms = options_.now_ms();
    Parsed<RollupPayload> payload = ParseRollup(request.body, now_ms);
    if (!payload.value) return Refuse(400, payload.error);
    const Rollup& rollup = payload.value->rollup;
    const std::int64_t wait_ms = rollup_limit_.Take(rollup.machine_hash + '\n' + request.client_address, now_ms);
    if (wait_ms > 0) {
      return TooMany("this machine has sent more than " + std::to_string(options_.rollup_burst) +
                         " rollups at once or " + std::to_string(options_.rollups_per_hour) +
                         " an hour; the next is taken in ",
                     wait_ms);
    }
    // Every sound rollup is stored, however many new machines its address
    // brings (an office behind one address flushes its hour in one second);
    // what they may move is bounded where the figures are drawn: by network,
    // and only once a machine has standing in the bucket.
    payload.value->rollup.network = NetworkOf(request.client_address);
    options_.store->AddRollup(rollup, payload.value->summary_json);
    GrantTicket(TicketKey(request.client_address, rollup.bucket_key, rollup.state), rollup.machine_hash, now_ms);
    Json::Value body(Json::objectValue);
    body["ok"] = true;
    return Answer(200, body);
  });
}

HttpAnswer CloudServer::IngestSignatures(const HttpRequest& request) {
  return Guarded("ingest-signatures", [&] {
    const std::int64_t now_ms = options_.now_ms();
    Parsed<std::vector<Signature>> signatures = ParseSignatures(request.body, now_ms);
    if (!signatures.value) return Refuse(400, signatures.error);
    if (signatures.value->empty()) {
      Json::Value body(Json::objectValue);
      body["ok"] = true;
      body["stored"] = 0;
      return Answer(200, body);
    }
    const Signature& first = signatures.value->front();
    const std::string key = TicketKey(request.client_address, first.bucket_key, first.state);
    // The machines send their signatures right after a rollup of the same
    // bucket and state; without one, nobody vouches for them.
    if (!HasTicket(key, now_ms)) {
      return TooMany("signatures are taken only after a rollup of the same bucket and state from this address; "
                     "the next may come with the next rollup, at the latest in ",
                     3600000);
    }
    const std::int64_t address_wait_ms = address_signature_limit_.Peek(request.client_address, now_ms);
    if (address_wait_ms > 0) {
      return TooMany("this address has sent " + std::to_string(options_.signatures_per_address_per_hour) +
                         " signature payloads this hour; the next is taken in ",
                     address_wait_ms);
    }
    const std::optional<std::string> machine = TakeTicket(key, now_ms);
    if (!machine) return TooMany("signatures are taken only after a rollup of the same bucket and state; ", 3600000);
    const std::int64_t machine_wait_ms = machine_signature_limit_.Take(*machine, now_ms);
    if (machine_wait_ms > 0) {
      return TooMany("this machine has sent " + std::to_string(options_.signatures_per_machine_per_hour) +
                         " signature payloads this hour; the next is taken in ",
                     machine_wait_ms);
    }
    address_signature_limit_.Take(request.client_address, now_ms);
    for (Signature& signature : *signatures.value) signature.machine_hash = *machine;
    options_.store->AddSignatures(*signatures.value);
    Json::Value body(Json::objectValue);
    body["ok"] = true;
    body["stored"] = static_cast<Json::UInt64>(signatures.value->size());
    return Answer(200, body);
  });
}

std::string CloudServer::TicketKey(const std::string& address, const std::string& bucket_key,
                                   const std::string& state) {
  return address + '\n' + bucket_key + '\n' + state;
}

void CloudServer::GrantTicket(const std::string& key, const std::string& machine_hash, std::int64_t now_ms) {
  std::lock_guard lock(tickets_mutex_);
  if (tickets_.size() >= kMaxTicketKeys && !tickets_.count(key)) {
    for (auto entry = tickets_.begin(); entry != tickets_.end();) {
      std::erase_if(entry->second, [now_ms](const Ticket& ticket) { return ticket.expires_ms <= now_ms; });
      entry = entry->second.empty() ? tickets_.erase(entry) : std::next(entry);
    }
    if (tickets_.size() >= kMaxTicketKeys) return;
  }
  std::vector<Ticket>& held = tickets_[key];
  std::erase_if(held, [&](const Ticket& ticket) { return ticket.expires_ms <= now_ms || ticket.machine_hash == machine_hash; });
  if (held.size() >= kMaxTicketsPerKey) held.erase(held.begin());
  held.push_back(Ticket{machine_hash, now_ms + kTicketLifetimeMs});
}

bool CloudServer::HasTicket(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(tickets_mutex_);
  const auto found = tickets_.find(key);
  if (found == tickets_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [now_ms](const Ticket& ticket) { return ticket.expires_ms > now_ms; });
}

std::optional<std::string> CloudServer::TakeTicket(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(tickets_mutex_);
  const auto found = tickets_.find(key);
  if (found == tickets_.end()) return std::nullopt;
  std::vector<Ticket>& held = found->second;
  std::erase_if(held, [now_ms](const Ticket& ticket) { return ticket.expires_ms <= now_ms; });
  std::optional<std::string> machine;
  if (!held.empty()) {
    // The newest: the machine whose rollup came last.
    machine = std::move(held.back().machine_hash);
    held.pop_back();
  }
  if (held.empty()) tickets_.erase(found);
  return machine;
}

std::shared_ptr<const CloudServer::FleetView> CloudServer::View(const std::string& bucket_key, int days) {
  const std::int64_t now_ms = options_.now_ms();
  auto fresh = [&](const std::shared_ptr<const FleetView>& view) {
    return view && now_ms >= view->computed_ms && now_ms - view->computed_ms < options_.figures_max_age_ms;
  };
  // What serves while the store fails or another request works it out.
  auto serviceable = [&](const std::shared_ptr<const FleetView>& view) {
    return view && now_ms - view->computed_ms < kStaleViewMs;
  };
  std::shared_ptr<FleetViewSlot> slot;
  std::unique_lock lock(views_mutex_);
  auto found = views_.find({bucket_key, days});
  if (found == views_.end()) {
    if (views_.size() >= kMaxViews) {
      std::erase_if(views_, [&](auto& entry) { return !entry.second->computing && !fresh(entry.second->view); });
      if (views_.size() >= kMaxViews) views_.erase(views_.begin());
    }
    found = views_.emplace(std::make_pair(bucket_key, days), std::make_shared<FleetViewSlot>()).first;
  }
  slot = found->second;
  if (fresh(slot->view)) return slot->view;
  if (slot->computing) {
    // Another request is working the figures out: an older view serves
    // meanwhile, else this one waits for it, as long as a machine would.
    if (serviceable(slot->view)) return slot->view;
    const platform::StopSignal done = slot->done;
    lock.unlock();
    options_.runtime->WaitFor(kViewWait, done);
    lock.lock();
    if (serviceable(slot->view)) return slot->view;
    if (slot->failed_ms >= 0) throw StoreError(slot->failure);
    throw StoreError("the figures of this bucket were not worked out within " +
                     std::to_string(kViewWait.count()) + " ms");
  }
  if (slot->failed_ms >= 0 && now_ms >= slot->failed_ms && now_ms - slot->failed_ms < kFailedViewRetryMs) {
    if (serviceable(slot->view)) return slot->view;
    throw StoreError(slot->failure);
  }
  slot->computing = true;
  slot->done = platform::StopSignal();
  lock.unlock();

  auto view = std::make_shared<FleetView>();
  view->computed_ms = now_ms;
  const std::int64_t since = now_ms - std::int64_t{days} * kDayMs;
  try {
    view->figures =
        ComputeFleetFigures(options_.store->LoadCountedRollups(bucket_key, since, kMaxRollupsPerAnswer), now_ms);
    view->processes = options_.store->LoadKnownProcesses(bucket_key, since, static_cast<std::size_t>(kMaxTop));
  } catch (const StoreError& e) {
    // A store that fails leaves the figures it gave last, while they last.
    lock.lock();
    slot->computing = false;
    slot->failed_ms = now_ms;
    slot->failure = e.what();
    slot->done.Request();
    if (serviceable(slot->view)) return slot->view;
    throw;
  } catch (...) {
    lock.lock();
    slot->computing = false;
    slot->done.Request();
    throw;
  }
  lock.lock();
  slot->view = view;
  slot->computing = false;
  slot->failed_ms = -1;
  slot->done.Request();
  return view;
}

HttpAnswer CloudServer::Advice(const HttpRequest& request) {
  return Guarded("advice", [&] {
    Parsed<AdviceRequest> advice = ParseAdviceRequest(request.body);
    if (!advice.value) return Refuse(400, advice.error);
    const std::shared_ptr<const FleetView> view = View(advice.value->bucket_key, options_.default_days);
    return Answer(200, BuildAdviceAnswer(*advice.value, view->figures, options_.advice_cache_ttl_s));
  });
}

HttpAnswer CloudServer::Priors(const HttpRequest& request) {
  return Guarded("priors", [&] {
    const std::vector<std::pair<std::string, std::string>> query = ParseQuery(request.query);
    const auto bucket = std::find_if(query.begin(), query.end(), [](const auto& pair) { return pair.first == "bucket_key"; });
    const std::string bucket_key = bucket == query.end() ? std::string() : bucket->second;
    if (!IsValidBucketKey(bucket_key)) return Refuse(400, "\"bucket_key\" must be a hardware bucket key");
    int days = options_.default_days;
    int top = 20;
    std::string error;
    if (!ReadBoundedParameter(query, "days", 1, kMaxDays, days, error) ||
        !ReadBoundedParameter(query, "top", 1, kMaxTop, top, error)) {
      return Refuse(400, error);
    }
    days = WindowFor(days);
    const std::shared_ptr<const FleetView> view = View(bucket_key, days);
    std::vector<KnownProcess> processes;
    std::map<std::string, int> per_state;
    for (const KnownProcess& process : view->processes) {
      if (per_state[process.state]++ < top) processes.push_back(process);
    }
    return Answer(200, BuildPriorsAnswer(bucket_key, days, view->figures, processes, options_.priors_ttl_s));
  });
}

}  // namespace brenmoor::cloud
