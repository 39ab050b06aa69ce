// The hardware inventory and the disk refresh: the bridge's text passed on,
// an empty one answered as the failure it is.
#include <exception>
#include <functional>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

// Two routes share one helper: each handler passes it the current bridge, a lambda naming the
// bridge method to call and its own failure body, and the helper picks the status and sends the
// answer.
constexpr const char* kJson = "application/json";

// `get` runs only once the bridge is known to be non-null, so the lambdas need no check of their
// own. `empty_body` is sent as it stands and must already be complete JSON.
void AnswerBridgeText(ClientSocket& client, GrpcBridge* bridge, const std::function<std::string(GrpcBridge&)>& get,
                      const char* empty_body) {
  if (bridge == nullptr) {
    HttpServer::SendResponse(client, 503, kJson, R"({"error":"Service not available"})");
    return;
  }
  try {
    const std::string json = get(*bridge);
    // Only emptiness is tested, the text is not parsed: "" gives 500 with `empty_body`, while "{}"
    // goes out with 200.
    HttpServer::SendResponse(client, json.empty() ? 500 : 200, kJson, json.empty() ? empty_body : json);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Exception in inventory handler: " + brenmoor::text::EscapeControlBytes(e.what()));
    HttpServer::SendResponse(client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace

void HttpServer::HandleApiInventory(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeText(*client, bridge(), [](GrpcBridge& b) { return b.GetInventory(); },
                   R"({"error":"Failed to get inventory data"})");
}

// The refresh runs within the request, so the client gets its answer only after `RefreshDisks`
// returns.
void HttpServer::HandleApiRefreshDisks(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeText(*client, bridge(), [](GrpcBridge& b) { return b.RefreshDisks(); },
                   R"({"error":"Failed to refresh disks"})");
}

}  // namespace brenmoor::service
