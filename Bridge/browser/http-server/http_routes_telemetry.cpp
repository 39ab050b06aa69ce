// The telemetry and process routes: live hardware and process data from the
// provider bridge, the process verification request and the service stop.
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kServiceNotAvailable = R"({"error":"Service not available"})";
constexpr int kDefaultProcessLimit = 10;
constexpr auto kSlowSensorsCall = std::chrono::milliseconds(500);
// Lets the stop route's answer reach the browser before the shut-down
// closes the server.
constexpr auto kStopDelay = std::chrono::milliseconds(100);

// The texts of one data route: its answer when the getter gives nothing, and
// the head of its log line when the getter throws.
struct DataRoute {
  const char* empty_body;
  const char* log_prefix;
};

// A getter's text: its own string, or a shared one (null: empty).
std::string_view TextOf(const std::string& text) { return text; }
std::string_view TextOf(const std::shared_ptr<const std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// The common steps of the data routes: 503 without a bridge, the getter's
// text unchanged (error objects included) as 200, the route's own 500 body
// for empty text, and a 500 with the exception's message for a failure in
// the getter or in reading the request.
template <typename Getter>
void AnswerFromBridge(ClientSocket& client, GrpcBridge* bridge, const DataRoute& route, Getter&& getter) {
  if (bridge == nullptr) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] gRPC bridge not available");
    HttpServer::SendResponse(client, 503, kJson, kServiceNotAvailable);
    return;
  }
  try {
    const auto answer = getter(*bridge);
    const std::string_view json = TextOf(answer);
    if (json.empty()) {
      HttpServer::SendResponse(client, 500, kJson, route.empty_body);
      return;
    }
    HttpServer::SendResponse(client, 200, kJson, json);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error, route.log_prefix + brenmoor::text::EscapeControlBytes(e.what()));
    HttpServer::SendResponse(client, 500, kJson, ErrorJson(e.what()));
  }
}

// Whether `needle` occurs in `text`. The telemetry text is tens of kilobytes
// and prints the data sources last but for the timestamp, so the search
// runs from the end: a few hundred bytes where one from the front read them
// all on every request. The text is read from the back in blocks, each with
// the needle's length less one of overlap, so that no occurrence falls
// between two blocks.
bool ContainsText(std::string_view text, std::string_view needle) {
  constexpr std::size_t kBlock = 1024;
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  std::size_t end = text.size();
  for (;;) {
    const std::size_t begin = end > kBlock + needle.size() - 1 ? end - kBlock - (needle.size() - 1) : 0;
    if (::memmem(text.data() + begin, end - begin, needle.data(), needle.size()) != nullptr) return true;
    if (begin == 0) return false;
    end = begin + needle.size() - 1;
  }
}

// Reads an int the way the standard string-to-int conversion does: leading
// white space and a sign, then the leading digits; what follows is ignored.
// Throws with that conversion's messages, which the route hands back.
int ParseLeadingInt(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const std::size_t first_digit = pos;
  long long value = 0;
  bool too_large = false;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    if (!too_large) {
      value = value * 10 + (text[pos] - '0');
      too_large = value > static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (pos == first_digit) throw std::invalid_argument("invalid stoi argument");
  if (negative) value = -value;
  if (too_large || value > INT_MAX || value < INT_MIN) throw std::out_of_range("stoi argument out of range");
  return static_cast<int>(value);
}

// The "limit" of a process view from the request target: 10 unless the query
// holds "limit=" (anywhere, not only at the start of a parameter). The value
// reaches the getter as it is: no clamping, 0 and negative numbers included.
int ProcessViewLimit(const std::string& target) {
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return kDefaultProcessLimit;
  const std::string query = target.substr(question + 1);
  if (query.size() < 6) return kDefaultProcessLimit;
  const std::size_t at = query.find("limit=");
  if (at == std::string::npos) return kDefaultProcessLimit;
  const std::size_t begin = at + 6;
  const std::size_t end = query.find('&', begin);
  return ParseLeadingInt(query.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

}  // namespace

void HttpServer::SetServiceStopRequester(StopRequester requester) {
  std::lock_guard lock(stop_requester_mutex_);
  stop_requester_ = std::move(requester);
}

void HttpServer::HandleApiSensors(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerFromBridge(*client, bridge(),
                   {R"({"error":"Failed to get sensor data"})", "[HTTP] Exception in sensors handler: "},
                   [this](GrpcBridge& bridge) {
                     const platform::SteadyTime start = runtime().SteadyNow();
                     std::string json = bridge.GetSensors();
                     const auto elapsed =
                         std::chrono::duration_cast<std::chrono::milliseconds>(runtime().SteadyNow() - start);
                     // The sensors route only copies the last published snapshot, so a slow call
                     // points at lock contention in the telemetry service.
                     if (elapsed > kSlowSensorsCall) {
                       BRENMOOR_LOG(HttpServer, Warn,
                                    "[WARNING] Sensors call took " + std::to_string(elapsed.count()) +
                                        "ms - potential performance issue!");
                     }
                     return json;
                   });
}

void HttpServer::HandleApiProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerFromBridge(*client, bridge(),
                   {R"({"error":"Failed to get process data"})", "[HTTP] Exception in processes handler: "},
                   [](GrpcBridge& bridge) { return bridge.GetProcesses(); });
}

void HttpServer::HandleApiCpuProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  AnswerFromBridge(*client, bridge(),
                   {R"({"error":"Failed to get CPU process data"})", "[HTTP] Exception in CPU processes handler: "},
                   [&request](GrpcBridge& bridge) { return bridge.GetCpuProcesses(ProcessViewLimit(request.target)); });
}

void HttpServer::HandleApiMemoryProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  AnswerFromBridge(
      *client, bridge(),
      {R"({"error":"Failed to get Memory process data"})", "[HTTP] Exception in Memory processes handler: "},
      [&request](GrpcBridge& bridge) { return bridge.GetMemoryProcesses(ProcessViewLimit(request.target)); });
}

void HttpServer::HandleApiGpuProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  AnswerFromBridge(*client, bridge(),
                   {R"({"error":"Failed to get GPU process data"})", "[HTTP] Exception in GPU processes handler: "},
                   [&request](GrpcBridge& bridge) { return bridge.GetGpuProcesses(ProcessViewLimit(request.target)); });
}

void HttpServer::HandleApiDiskProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  AnswerFromBridge(
      *client, bridge(),
      {R"({"error":"Failed to get Disk process data"})", "[HTTP] Exception in Disk processes handler: "},
      [&request](GrpcBridge& bridge) { return bridge.GetDiskProcesses(ProcessViewLimit(request.target)); });
}

void HttpServer::HandleApiNetworkProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  AnswerFromBridge(
      *client, bridge(),
      {R"({"error":"Failed to get Network process data"})", "[HTTP] Exception in Network processes handler: "},
      [&request](GrpcBridge& bridge) { return bridge.GetNetworkProcesses(ProcessViewLimit(request.target)); });
}

void HttpServer::HandleApiTelemetry(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerFromBridge(*client, bridge(),
                   {R"({"error":"Failed to get telemetry data"})", "[HTTP] Exception in telemetry handler: "},
                   [](GrpcBridge& bridge) {
                     // Shared with every request of the same snapshot: sent from where it lies.
                     std::shared_ptr<const std::string> json = bridge.GetTelemetryText();
                     // The browser's storage view needs the data sources; their absence is only noted.
                     if (json && !json->empty() && !ContainsText(*json, "\"dataSources\"") &&
                         !ContainsText(*json, "\"data_sources\"")) {
                       BRENMOOR_LOG(HttpServer, Warn,
                                    "[HTTP] WARNING: Telemetry JSON missing dataSources or data_sources field");
                     }
                     return json;
                   });
}

void HttpServer::HandleApiVerifyProcess(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  if (request.body.empty()) {
    SendResponse(*client, 400, kJson, R"({"error":"Invalid request body"})");
    return;
  }
  const std::string process_name = ExtractJsonStringField(request.body, "process_name");
  const std::string file_path = ExtractJsonStringField(request.body, "file_path");
  if (process_name.empty()) {
    SendResponse(*client, 400, kJson, R"({"error":"Missing process_name"})");
    return;
  }
  GrpcBridge* const provider = bridge();
  if (provider == nullptr) {
    SendResponse(*client, 503, kJson, kServiceNotAvailable);
    return;
  }
  try {
    // Sent as it comes, also when empty.
    SendResponse(*client, 200, kJson, provider->VerifyProcess(process_name, file_path));
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Exception in verify process handler: " + brenmoor::text::EscapeControlBytes(e.what()));
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiServiceStop(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  if (request.method != "POST") {
    SendResponse(*client, 405, "text/plain", "Method Not Allowed");
    return;
  }
  const platform::SteadyTime requested_at = runtime().SteadyNow();
  SendResponse(*client, 202, kJson, R"({"ok":true})");

  StopRequester requester;
  {
    std::lock_guard lock(stop_requester_mutex_);
    requester = stop_requester_;
  }
  if (!requester) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Service stop requested, but no stop requester is installed");
    return;
  }
  // The stop destroys this server, so the thread owns copies of the
  // requester and the runtime and nothing of the server or the request.
  const auto run = [requested_at](const StopRequester& stop) {
    try {
      stop(requested_at);
    } catch (const std::exception& e) {
      BRENMOOR_LOG(HttpServer, Error, "[HTTP] Service stop request failed: " + brenmoor::text::EscapeControlBytes(e.what()));
    } catch (...) {
      BRENMOOR_LOG(HttpServer, Error, "[HTTP] Service stop request failed");
    }
  };
  const std::shared_ptr<platform::Runtime> runtime = options_.runtime;
  try {
    runtime
        ->StartThread("http-stop",
                      [requester, run, runtime] {
                        runtime->Sleep(kStopDelay);
                        run(requester);
                      })
        .Detach();
  } catch (const std::system_error&) {
    run(requester);
  }
}

}  // namespace brenmoor::service
