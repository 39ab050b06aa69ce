// The alerts routes: the list of open alerts, and acknowledge, dismiss or
// suppress one of them.
#include <exception>
#include <optional>

#include "Bridge/browser/http-server/alerts_api.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/db_operations_handler.h"

namespace brenmoor::service {
namespace {

// Turns alert requests into database operations and answers each one with JSON. Listing is a
// single builder call, while an action is first taken apart from the request path and checked, so
// a malformed request is refused before the database is touched. Each handler catches
// std::exception itself and answers it with a 500, so such a failure in the database ends as an
// error document for the client.
constexpr const char* kJson = "application/json";
// The engine's alert ids are 36 characters; this leaves room for any other
// writer's ids while keeping a request's id from being a payload.
constexpr std::size_t kMaxAlertIdBytes = 256;

}  // namespace

// A database set in the options takes precedence; the process-wide instance is fetched only when
// none was set.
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
    // For "/api/alerts/42/dismiss" the remainder is "42/dismiss", which splits at its first slash
    // into the id "42" and the action "dismiss".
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
    // The action is everything after the first slash, so "42/dismiss/" yields "dismiss/" and is
    // refused as unknown.
    const std::string action = rest.substr(slash + 1);
    if (action != "acknowledge" && action != "dismiss" && action != "suppress") {
      SendResponse(*client, 400, kJson, R"({"error":"Unknown action"})");
      return;
    }
    // The path is decoded: %00 would reach the database as a NUL, which no
    // alert id holds.
    if (id.find('\0') != std::string::npos || id.size() > kMaxAlertIdBytes) {
      SendResponse(*client, 400, kJson, R"({"error":"Invalid alert id"})");
      return;
    }
    AlertActionResult result = AlertActionResult::Failed;
    if (action == "acknowledge") {
      result = AcknowledgeAlert(database(), id);
    } else if (action == "dismiss") {
      result = DeleteAlert(database(), id);
    } else {
      // Only suppress reads the request body. An unreadable day count ends the request here,
      // before the alert is changed.
      const std::optional<int> days = ReadSuppressDays(ExtractRequestBody(request.raw));
      if (!days) {
        SendResponse(*client, 400, kJson, R"({"error":"Invalid day count"})");
        return;
      }
      result = SuppressAlert(database(), id, *days);
    }
    // An alert that does not exist is told apart from a failed update, so a client can tell a
    // stale id (404) from a database problem (500).
    switch (result) {
      case AlertActionResult::Done: SendResponse(*client, 200, kJson, R"({"success":true})"); break;
      case AlertActionResult::NotFound: SendResponse(*client, 404, kJson, R"({"error":"Alert not found"})"); break;
      case AlertActionResult::Failed:
        SendResponse(*client, 500, kJson, R"({"error":"Failed to update alert"})");
        break;
    }
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace brenmoor::service
