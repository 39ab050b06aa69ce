// The registry of route handlers: the one place where each route of the
// route table (route_table.cpp) meets the member function that answers it,
// and the answers that the route chain gives itself.
#include <filesystem>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/static_files.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {

// The route's enum value is the index of its slot, so the table and this registry agree through
// RouteId alone, and registering a route twice keeps the later handler. The stored callable holds
// a raw `this` beside the member pointer, so it can be called only while this server object is
// alive.
void HttpServer::Register(RouteId route, MemberHandler handler) {
  route_handlers_[static_cast<std::size_t>(route)] = [this, handler](const std::shared_ptr<ClientSocket>& client,
                                                                     const HttpRequest& request) {
    (this->*handler)(client, request);
  };
}

// Gives each RouteId a handler, including the answers that carry no data, so whatever ChooseRoute
// returns finds its slot filled. A new RouteId needs a line here as well as a row or a branch in
// the route table. The order of these calls doesn't matter, since each one writes a slot of its
// own.
void HttpServer::RegisterRouteHandlers() {
  Register(RouteId::ApiStream, &HttpServer::HandleApiStream);
  Register(RouteId::StaticFiles, &HttpServer::HandleStaticFiles);
  Register(RouteId::FirstRunFile, &HttpServer::HandleFirstRunFile);
  // Shared by several paths: a wrong method on /api/config, /api/update/check or /api/update/apply
  // ends here, as does a PUT to /first-run while the identity is not set.
  Register(RouteId::MethodNotAllowedJson, &HttpServer::AnswerMethodNotAllowedJson);
  // Belongs to the last row of the route table, so a DELETE of an unlisted path gets this answer.
  Register(RouteId::MethodNotAllowedText, &HttpServer::AnswerMethodNotAllowedText);
  Register(RouteId::SetViewWrongMethod, &HttpServer::AnswerSetViewWrongMethod);
  Register(RouteId::FirstRunRequiredApi, &HttpServer::AnswerFirstRunRequiredApi);
  // Needed beside FirstRunRequiredApi because requests outside /api/ get a body without a redirect
  // field.
  Register(RouteId::FirstRunRequired, &HttpServer::AnswerFirstRunRequired);

  // Telemetry and process routes.
  Register(RouteId::ApiSensors, &HttpServer::HandleApiSensors);
  Register(RouteId::ApiProcesses, &HttpServer::HandleApiProcesses);
  Register(RouteId::ApiCpuProcesses, &HttpServer::HandleApiCpuProcesses);
  Register(RouteId::ApiMemoryProcesses, &HttpServer::HandleApiMemoryProcesses);
  Register(RouteId::ApiGpuProcesses, &HttpServer::HandleApiGpuProcesses);
  Register(RouteId::ApiDiskProcesses, &HttpServer::HandleApiDiskProcesses);
  Register(RouteId::ApiNetworkProcesses, &HttpServer::HandleApiNetworkProcesses);
  Register(RouteId::ApiTelemetry, &HttpServer::HandleApiTelemetry);
  Register(RouteId::ApiVerifyProcess, &HttpServer::HandleApiVerifyProcess);
  Register(RouteId::ApiServiceStop, &HttpServer::HandleApiServiceStop);
  // Configuration routes.
  Register(RouteId::ApiConfigGet, &HttpServer::HandleApiConfigGet);
  Register(RouteId::ApiConfigPost, &HttpServer::HandleApiConfigPost);
  // Network routes.
  Register(RouteId::ApiNetwork, &HttpServer::HandleApiNetwork);
  Register(RouteId::ApiNetworkInventory, &HttpServer::HandleApiNetworkInventory);
  Register(RouteId::ApiInventory, &HttpServer::HandleApiInventory);
  Register(RouteId::ApiRefreshDisks, &HttpServer::HandleApiRefreshDisks);
  Register(RouteId::ApiNetworkStats, &HttpServer::HandleApiNetworkStats);
  // Version, view and status routes.
  Register(RouteId::ApiAppVersion, &HttpServer::HandleApiAppVersion);
  Register(RouteId::ApiSetView, &HttpServer::HandleApiSetView);
  Register(RouteId::ApiSystemStatus, &HttpServer::HandleApiSystemStatus);
  // Reached with any method, whether or not the identity is set.
  Register(RouteId::Health, &HttpServer::HandleHealth);
  // The first-run identity page.
  Register(RouteId::FirstRunPage, &HttpServer::ServeFirstRunPage);
  // Both sides of the first-run gate lead here, so the handler can also be called when the names
  // are already set.
  Register(RouteId::FirstRunSubmit, &HttpServer::HandleFirstRunSubmit);
  // Update routes and stream.
  Register(RouteId::ApiUpdateCheck, &HttpServer::HandleApiUpdateCheck);
  Register(RouteId::ApiUpdateApply, &HttpServer::HandleApiUpdateApply);
  Register(RouteId::ApiUpdateEvents, &HttpServer::HandleApiUpdateEvents);
  Register(RouteId::ApiVersion, &HttpServer::HandleApiVersion);
  // Alerts.
  Register(RouteId::ApiAlerts, &HttpServer::HandleApiAlerts);
  Register(RouteId::ApiAlertAction, &HttpServer::HandleApiAlertAction);
  // The engine's status.
  Register(RouteId::ApiCheStatus, &HttpServer::HandleApiCheStatus);
  Register(RouteId::ApiCheDecisionRecords, &HttpServer::HandleApiCheDecisionRecords);
  // The health engine's analysis routes.
  Register(RouteId::ApiAppConflicts, &HttpServer::HandleApiAppConflicts);
  Register(RouteId::ApiCheAnomalyHistory, &HttpServer::HandleApiCheAnomalyHistory);
  Register(RouteId::ApiChePotentialAnomalies, &HttpServer::HandleApiChePotentialAnomalies);
  Register(RouteId::ApiBottleneck, &HttpServer::HandleApiBottleneck);
  Register(RouteId::ApiDegradation, &HttpServer::HandleApiDegradation);
  Register(RouteId::ApiCheCloudStats, &HttpServer::HandleApiCheCloudStats);
  Register(RouteId::ApiRecommendations, &HttpServer::HandleApiRecommendations);
  Register(RouteId::ApiCheStatistics, &HttpServer::HandleApiCheStatistics);
  Register(RouteId::ApiCheLearningProgress, &HttpServer::HandleApiCheLearningProgress);
  Register(RouteId::ApiCheV2Ensemble, &HttpServer::HandleApiCheV2Ensemble);
  Register(RouteId::ApiCheV2Pipeline, &HttpServer::HandleApiCheV2Pipeline);
  Register(RouteId::ApiCheV2Thresholds, &HttpServer::HandleApiCheV2Thresholds);
  Register(RouteId::ApiCheV2Feedback, &HttpServer::HandleApiCheV2Feedback);
  Register(RouteId::ApiHealthPredictions, &HttpServer::HandleApiHealthPredictions);
  Register(RouteId::ApiCheSummary, &HttpServer::HandleApiCheSummary);
  Register(RouteId::ApiCheAnomalyFeedback, &HttpServer::HandleApiCheAnomalyFeedback);
  Register(RouteId::ApiCheResolveAnomaly, &HttpServer::HandleApiCheResolveAnomaly);
}

// A route left without a handler (a test may clear one).
void HttpServer::AnswerServiceNotAvailable(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 503, "application/json", R"({"error":"Service not available"})");
}

// The method was already judged by the route table, so the request is not looked at again here.
void HttpServer::AnswerMethodNotAllowedJson(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 405, "application/json", R"({"error":"Method Not Allowed"})");
}

void HttpServer::AnswerMethodNotAllowedText(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 405, "text/plain", "Method Not Allowed");
}

// The client gets the same 405 text as from AnswerMethodNotAllowedText; the route has an answer of
// its own only for the log line. The method is text sent by the client, so its control bytes are
// escaped first: a line break in it would otherwise split the log entry.
void HttpServer::AnswerSetViewWrongMethod(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  BRENMOOR_LOG(HttpServer, Warn,
               "[HTTP] Warning: /api/set-view called with method " + brenmoor::text::EscapeControlBytes(request.method) + " (expected POST)");
  SendResponse(*client, 405, "text/plain", "Method Not Allowed");
}

// The status is 403 and not a 3xx, so an HTTP client does not follow it by itself; the page's
// script has to read `redirect` from the body.
void HttpServer::AnswerFirstRunRequiredApi(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 403, "application/json", R"({"error":"first_run_required","redirect":"/first-run"})");
}

// Answers requests such as POST /index.html while the identity is not set; a GET of the same path
// gets the first-run page itself.
void HttpServer::AnswerFirstRunRequired(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 403, "application/json", R"({"error":"first_run_required"})");
}

// Takes each GET that no earlier row of the route table claimed, so a mistyped API path sent with
// GET also ends in this 404 once the gate is open.
void HttpServer::HandleStaticFiles(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  const std::string ui_root = ServedUiRoot();
  // An empty root and a path that Resolve turns down both leave `file` empty, and the client sees
  // the same 404 for either. The root is tested first so that StaticFiles is never built on an
  // empty folder name.
  if (const auto file = ui_root.empty() ? std::nullopt : StaticFiles(ui_root).Resolve(request.path)) {
    ServeStaticFile(*client, file->string());
  } else {
    SendResponse(*client, 404, "text/plain", "Not Found");
  }
}

// Prefers the UI folder's own page and falls back to the built-in one on an empty root, a missing
// file, a refused path or an exception, so these cases give a page and not a 404.
void HttpServer::HandleFirstRunFile(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  try {
    const std::string ui_root = ServedUiRoot();
    if (!ui_root.empty()) {
      const std::string file = ui_root + "/first-run.html";
      // With an error code given, a failed file query yields false here and does not throw for it.
      std::error_code ec;
      if (std::filesystem::is_regular_file(file, ec) && StaticFiles(ui_root).Contains(file)) {
        // Without this return the built-in page would be sent after the file on the same
        // connection.
        ServeStaticFile(*client, file);
        return;
      }
    }
  } catch (...) {
    // The built-in page answers instead.
  }
  // Stands outside the try block, so an exception from the built-in page reaches the caller and is
  // not swallowed above. Going through Dispatch uses whatever handler is registered for
  // FirstRunPage.
  Dispatch(RouteId::FirstRunPage, client, request);
}

}  // namespace brenmoor::service
