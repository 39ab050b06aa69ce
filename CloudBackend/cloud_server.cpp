#include "CloudBackend/cloud_server.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "CloudBackend/fleet_answers.h"
#include "CloudBackend/payloads.h"

namespace brenmoor::cloud {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr std::size_t kMaxRollupsPerAnswer = 20000;
constexpr int kMaxDays = 90;
constexpr int kMaxTop = 100;

HttpAnswer Answer(int status, const Json::Value& body) {
  return HttpAnswer{status, kJson, WriteCompactJson(body), {}};
}

HttpAnswer Refuse(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["ok"] = false;
  body["error"] = message;
  return Answer(status, body);
}

// Every handler runs inside this border: a bad payload is the caller's
// fault (4xx), a failing store is ours and passing (503), and nothing else
// reaches the front.
template <typename Body>
HttpAnswer Guarded(const char* function, Body body) {
  try {
    return body();
  } catch (const StoreError& e) {
    std::fprintf(stderr, "brenmoor-cloud: %s: store failed: %s\n", function, e.what());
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
    : options_(std::move(options)), rollup_limit_(options_.rollups_per_hour, options_.rollup_burst) {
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
  front.workers = options_.threads;
  front.io_threads = options_.io_threads;
  front.request_deadline = options_.request_deadline;
  front.answer_deadline = options_.answer_deadline;
  front.max_connections = options_.max_connections;
  front.max_held_body_bytes = options_.max_held_body_bytes;
  front.runtime = options_.runtime;
  front_ = std::make_unique<HttpsFront>(front, [this](const HttpRequest& request) { return Handle(request); });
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
      const DeletedRows deleted = options_.store->DeleteOlderThan(cutoff);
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

HttpAnswer CloudServer::Handle(const HttpRequest& request) {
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
    return Refuse(413, "the body is larger than " + std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (request.method == "POST" && request.Header("content-type").rfind("multipart/form-data", 0) == 0) {
    return Refuse(400, "the body must be a JSON document, not a multipart form");
  }
  const std::string path = request.path;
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
    const std::int64_t wait_ms = rollup_limit_.Take(payload.value->rollup.machine_hash, now_ms);
    if (wait_ms > 0) {
      const std::int64_t wait_s = (wait_ms + 999) / 1000;
      HttpAnswer answer = Refuse(429, "this machine has sent more than " + std::to_string(options_.rollup_burst) +
                                          " rollups at once or " + std::to_string(options_.rollups_per_hour) +
                                          " an hour; the next is taken in " + std::to_string(wait_s) + " s");
      answer.headers.emplace_back("Retry-After", std::to_string(wait_s));
      return answer;
    }
    options_.store->AddRollup(payload.value->rollup, payload.value->summary_json);
    Json::Value body(Json::objectValue);
    body["ok"] = true;
    return Answer(200, body);
  });
}

HttpAnswer CloudServer::IngestSignatures(const HttpRequest& request) {
  return Guarded("ingest-signatures", [&] {
    Parsed<std::vector<Signature>> signatures = ParseSignatures(request.body, options_.now_ms());
    if (!signatures.value) return Refuse(400, signatures.error);
    if (!signatures.value->empty()) options_.store->AddSignatures(*signatures.value);
    Json::Value body(Json::objectValue);
    body["ok"] = true;
    body["stored"] = static_cast<Json::UInt64>(signatures.value->size());
    return Answer(200, body);
  });
}

HttpAnswer CloudServer::Advice(const HttpRequest& request) {
  return Guarded("advice", [&] {
    Parsed<AdviceRequest> advice = ParseAdviceRequest(request.body);
    if (!advice.value) return Refuse(400, advice.error);
    const std::int64_t since = options_.now_ms() - std::int64_t{options_.default_days} * 86400000;
    const std::vector<FleetFigure> figures =
        ComputeFleetFigures(options_.store->LoadLatestRollups(advice.value->bucket_key, since, kMaxRollupsPerAnswer));
    return Answer(200, BuildAdviceAnswer(*advice.value, figures, options_.advice_cache_ttl_s));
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
    const std::int64_t since = options_.now_ms() - std::int64_t{days} * 86400000;
    const std::vector<FleetFigure> figures =
        ComputeFleetFigures(options_.store->LoadLatestRollups(bucket_key, since, kMaxRollupsPerAnswer));
    const std::vector<KnownProcess> processes =
        options_.store->LoadKnownProcesses(bucket_key, since, static_cast<std::size_t>(top));
    return Answer(200, BuildPriorsAnswer(bucket_key, days, figures, processes, options_.priors_ttl_s));
  });
}

}  // namespace brenmoor::cloud
