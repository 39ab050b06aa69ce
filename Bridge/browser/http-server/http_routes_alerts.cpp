// The alerts routes: the list of open alerts, and acknowledge, dismiss or
// suppress one of them.
#include <exception>

#include "Bridge/browser/http-server/alerts_api.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/db_operations_handler.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";

}  // namespace

Brenmoor::Database::DbOperationsHandler& HttpServer::database() const {
  return options_.database != nullptr ? *options_.database : Brenmoor::Database::DbOperationsHandler::GetInstance();
}

void HttpServer::HandleApiAlerts(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    SendResponse(*client, 200, kJson, BuildAlertsJson(database()));
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiAlertAction(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  try {
    static const std::string kPrefix = "/api/alerts/";
    const std::size_t prefix = request.path.find(kPrefix);
    if (prefix == std::string::npos) {
      SendResponse(*client, 400, kJson, R"({"error":"Invalid path"})");
      return;
    }
    const std::string rest = request.path.substr(prefix + kPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      SendResponse(*client, 400, kJson, R"({"error":"Missing action"})");
      return;
    }
    const std::string id = rest.substr(0, slash);
    const std::string action = rest.substr(slash + 1);
    bool done = false;
    if (action == "acknowledge") {
      done = AcknowledgeAlert(database(), id);
    } else if (action == "dismiss") {
      done = DeleteAlert(database(), id);
    } else if (action == "suppress") {
      done = SuppressAlert(database(), id, ReadSuppressDays(ExtractRequestBody(request.raw)));
    } else {
      SendResponse(*client, 400, kJson, R"({"error":"Unknown action"})");
      return;
    }
    if (done) {
      SendResponse(*client, 200, kJson, R"({"success":true})");
    } else {
      SendResponse(*client, 500, kJson, R"({"error":"Failed to update alert"})");
    }
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace brenmoor::service
