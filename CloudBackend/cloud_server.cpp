#include "CloudBackend/cloud_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include "CloudBackend/fleet_answers.h"
#include "CloudBackend/payloads.h"

namespace brenmoor::cloud {

// The library listens with a backlog of 5: a fleet whose machines flush at
// the top of the hour would see its connections dropped and retried a second
// later. Listening again on the bound socket widens the queue.
class BackendHttpsServer : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;
  bool WidenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

  // A connection is handed to a worker only once its first bytes have come
  // (or, for one that stays silent, after about `seconds`): an idle
  // connection then costs no worker at all while it waits.
  bool DeferAcceptUntilData(int seconds) {
    return ::setsockopt(svr_sock_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
  }
};

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr std::size_t kMaxRollupsPerAnswer = 20000;
constexpr int kMaxDays = 90;
constexpr int kMaxTop = 100;

std::int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Answer(httplib::Response& response, int status, const Json::Value& body) {
  response.status = status;
  response.set_content(WriteCompactJson(body), kJson);
}

void Refuse(httplib::Response& response, int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["ok"] = false;
  body["error"] = message;
  Answer(response, status, body);
}

// Every handler runs inside this border: a bad payload is the caller's
// fault (4xx), a failing store is ours and passing (503), and nothing else
// reaches the HTTP library.
template <typename Body>
void Guarded(const char* function, httplib::Response& response, Body body) {
  try {
    body();
  } catch (const StoreError& e) {
    std::fprintf(stderr, "brenmoor-cloud: %s: store failed: %s\n", function, e.what());
    Refuse(response, 503, "the store is not available");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenmoor-cloud: %s: %s\n", function, e.what());
    Refuse(response, 500, "internal error");
  }
}

// Reads the whole body into `body`, under the one limit whatever the content
// type says; false once the answer is written. The library would refuse a
// form-encoded body above 8 KB on its own, before any handler, and read a
// multipart one into parts.
bool ReadBody(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader,
              std::size_t max_body, std::string& body) {
  bool too_large = false;
  auto receive = [&](const char* data, std::size_t length) {
    if (length > max_body - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  };
  const bool multipart = request.is_multipart_form_data();
  const bool complete =
      multipart ? reader([](const httplib::MultipartFormData&) { return true; }, receive) : reader(receive);
  if (too_large || response.status == 413) {
    Refuse(response, 413, "the body is larger than " + std::to_string(max_body) + " bytes");
    return false;
  }
  if (multipart) {
    Refuse(response, 400, "the body must be a JSON document, not a multipart form");
    return false;
  }
  if (!complete) {
    Refuse(response, 400, "the body could not be read");
    return false;
  }
  return true;
}

// Reads an optional whole-number query parameter within [low, high].
bool ReadBoundedParameter(const httplib::Request& request, const char* name, int low, int high, int& value,
                          std::string& error) {
  if (!request.has_param(name)) return true;
  const std::string text = request.get_param_value(name);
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

}  // namespace

CloudServer::CloudServer(CloudServerOptions options) : options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = SystemNowMs;
}

CloudServer::~CloudServer() { Stop(); }

bool CloudServer::Start(std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    server_.reset();
    return false;
  };
  if (!options_.store) return fail("no store");
  server_ = std::make_unique<BackendHttpsServer>(options_.certificate_file.c_str(), options_.key_file.c_str());
  if (!server_->is_valid()) {
    return fail("cannot load the certificate " + options_.certificate_file + " with the key " +
                options_.key_file);
  }
  const int threads = options_.threads > 0 ? options_.threads : 1;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server_->set_payload_max_length(options_.max_body_bytes);
  // A machine sends its whole request at once and closes the connection
  // after the answer; a client that dribbles its request, or sends none,
  // holds a worker until these run out.
  server_->set_read_timeout(std::max(options_.read_timeout_s, 1), 0);
  server_->set_keep_alive_timeout(std::max(options_.idle_timeout_s, 1));
  server_->set_write_timeout(5, 0);
  AddRoutes();

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.listen_address);
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(options_.listen_address, options_.port)) {
    port_ = options_.port;
  }
  if (port_ <= 0) {
    return fail("cannot listen on " + options_.listen_address + ":" + std::to_string(options_.port));
  }
  if (!server_->WidenBacklog()) std::fprintf(stderr, "brenmoor-cloud: cannot widen the listen queue\n");
  if (!server_->DeferAcceptUntilData(std::max(options_.idle_timeout_s, 1))) {
    std::fprintf(stderr, "brenmoor-cloud: cannot defer taking silent connections\n");
  }

  auto ended = std::make_shared<std::atomic<bool>>(false);
  BackendHttpsServer* server = server_.get();
  serving_ = std::thread([server, ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  // stop() only reaches a server that has started listening; waiting here
  // keeps an early Stop from missing it.
  while (!server_->is_running() && !ended->load()) std::this_thread::yield();
  if (ended->load()) {
    serving_.join();
    return fail("the server stopped at once");
  }
  return true;
}

void CloudServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

void CloudServer::AddRoutes() {
  httplib::SSLServer& server = *server_;
  const std::size_t max_body = options_.max_body_bytes;

  server.Post("/functions/v1/ingest-rollup", [this, max_body](const httplib::Request& request,
                                                               httplib::Response& response,
                                                               const httplib::ContentReader& reader) {
    Guarded("ingest-rollup", response, [&] {
      std::string text;
      if (!ReadBody(request, response, reader, max_body, text)) return;
      Parsed<RollupPayload> payload = ParseRollup(text, options_.now_ms());
      if (!payload.value) return Refuse(response, 400, payload.error);
      options_.store->AddRollup(payload.value->rollup, payload.value->summary_json);
      Json::Value body(Json::objectValue);
      body["ok"] = true;
      Answer(response, 200, body);
    });
  });

  server.Post("/functions/v1/ingest-signatures", [this, max_body](const httplib::Request& request,
                                                                   httplib::Response& response,
                                                                   const httplib::ContentReader& reader) {
    Guarded("ingest-signatures", response, [&] {
      std::string text;
      if (!ReadBody(request, response, reader, max_body, text)) return;
      Parsed<std::vector<Signature>> signatures = ParseSignatures(text, options_.now_ms());
      if (!signatures.value) return Refuse(response, 400, signatures.error);
      if (!signatures.value->empty()) options_.store->AddSignatures(*signatures.value);
      Json::Value body(Json::objectValue);
      body["ok"] = true;
      body["stored"] = static_cast<Json::UInt64>(signatures.value->size());
      Answer(response, 200, body);
    });
  });

  server.Post("/functions/v1/advice", [this, max_body](const httplib::Request& request,
                                                        httplib::Response& response,
                                                        const httplib::ContentReader& reader) {
    Guarded("advice", response, [&] {
      std::string text;
      if (!ReadBody(request, response, reader, max_body, text)) return;
      Parsed<AdviceRequest> advice = ParseAdviceRequest(text);
      if (!advice.value) return Refuse(response, 400, advice.error);
      const std::int64_t since = options_.now_ms() - std::int64_t{options_.default_days} * 86400000;
      const std::vector<FleetFigure> figures =
          ComputeFleetFigures(options_.store->LoadRollups(advice.value->bucket_key, since, kMaxRollupsPerAnswer));
      Answer(response, 200, BuildAdviceAnswer(*advice.value, figures, options_.advice_cache_ttl_s));
    });
  });

  server.Get("/functions/v1/priors", [this](const httplib::Request& request, httplib::Response& response) {
    Guarded("priors", response, [&] {
      const std::string bucket_key = request.get_param_value("bucket_key");
      if (!IsValidBucketKey(bucket_key)) {
        return Refuse(response, 400, "\"bucket_key\" must be a hardware bucket key");
      }
      int days = options_.default_days;
      int top = 20;
      std::string error;
      if (!ReadBoundedParameter(request, "days", 1, kMaxDays, days, error) ||
          !ReadBoundedParameter(request, "top", 1, kMaxTop, top, error)) {
        return Refuse(response, 400, error);
      }
      const std::int64_t since = options_.now_ms() - std::int64_t{days} * 86400000;
      const std::vector<FleetFigure> figures =
          ComputeFleetFigures(options_.store->LoadRollups(bucket_key, since, kMaxRollupsPerAnswer));
      const std::vector<KnownProcess> processes =
          options_.store->LoadKnownProcesses(bucket_key, since, static_cast<std::size_t>(top));
      Answer(response, 200, BuildPriorsAnswer(bucket_key, days, figures, processes, options_.priors_ttl_s));
    });
  });

  // The machines' connectivity probe sends OPTIONS to the rollup address and
  // counts any answer as reachable.
  for (const char* path : {"/functions/v1/ingest-rollup", "/functions/v1/ingest-signatures",
                           "/functions/v1/advice", "/functions/v1/priors"}) {
    const bool get = std::string(path) == "/functions/v1/priors";
    server.Options(path, [get](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
      response.set_header("Allow", get ? "GET, OPTIONS" : "POST, OPTIONS");
    });
  }

  server.set_error_handler([max_body](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    switch (response.status) {
      case 404: return Refuse(response, 404, "no such function");
      case 413: return Refuse(response, 413, "the body is larger than " + std::to_string(max_body) + " bytes");
      case 405: return Refuse(response, 405, "method not allowed");
      default: return Refuse(response, response.status, "bad request");
    }
  });

  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    Refuse(response, 500, "internal error");
  });
}

}  // namespace brenmoor::cloud
