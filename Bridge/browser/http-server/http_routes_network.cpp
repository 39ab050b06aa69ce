// The network routes: three paths for the browser's network view, all
// answering the bridge's network telemetry after making "network" the
// active view, so that the pushes carry the processes of that view.
#include <exception>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";

void AnswerNetworkTelemetry(ClientSocket& client, GrpcBridge* bridge, const char* empty_body, const char* log_prefix) {
  if (bridge == nullptr) {
    HttpServer::SendResponse(client, 503, kJson, R"({"error":"Service not available"})");
    return;
  }
  try {
    bridge->SetActiveView("network");
  } catch (...) {
    // The view switch only shapes later pushes; the telemetry is still wanted.
  }
  try {
    const std::string json = bridge->GetNetworkTelemetry();
    if (json.empty()) {
      HttpServer::SendResponse(client, 500, kJson, empty_body);
      return;
    }
    HttpServer::SendResponse(client, 200, kJson, json);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, log_prefix + brenmoor::text::EscapeControlBytes(e.what()));
    HttpServer::SendResponse(client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace

void HttpServer::HandleApiNetwork(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerNetworkTelemetry(*client, bridge(), R"({"error":"Failed to get network telemetry"})",
                         "[HTTP] Exception in network handler: ");
}

void HttpServer::HandleApiNetworkInventory(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerNetworkTelemetry(*client, bridge(), R"({"error":"Failed to get network inventory"})",
                         "[HTTP] Exception in network inventory handler: ");
}

void HttpServer::HandleApiNetworkStats(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerNetworkTelemetry(*client, bridge(), R"({"error":"Failed to get network stats"})",
                         "[HTTP] Exception in network stats handler: ");
}

}  // namespace brenmoor::service
