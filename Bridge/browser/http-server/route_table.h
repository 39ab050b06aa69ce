#pragma once

#include <functional>
#include <string_view>

namespace brenmoor::service {

// Everything a request can be handed to. The first group are the routes of
// the web API, each served by one handler; the second group are the answers
// that the route chain gives itself.
enum class RouteId {
  ApiSensors,
  ApiCpuProcesses,
  ApiMemoryProcesses,
  ApiGpuProcesses,
  ApiDiskProcesses,
  ApiNetworkProcesses,
  ApiProcesses,
  ApiTelemetry,
  ApiAlerts,
  ApiAlertAction,
  ApiBottleneck,
  ApiDegradation,
  ApiRecommendations,
  ApiCheAnomalyHistory,
  ApiChePotentialAnomalies,
  ApiCheDecisionRecords,
  ApiUpdateCheck,
  ApiUpdateApply,
  ApiUpdateEvents,
  ApiVersion,
  ApiCheAnomalyFeedback,
  ApiCheResolveAnomaly,
  ApiCheSummary,
  ApiCheStatus,
  ApiAppVersion,
  ApiConfigGet,
  ApiConfigPost,
  Health,
  FirstRunFile,    // GET /first-run with the identity gate open: the UI folder's first-run.html, else FirstRunPage
  FirstRunPage,    // the built-in first-run page
  FirstRunSubmit,  // POST /first-run
  ApiCheV2Ensemble,
  ApiCheV2Pipeline,
  ApiCheV2Thresholds,
  ApiCheV2Feedback,
  ApiCheCloudStats,
  ApiAppConflicts,
  ApiInventory,
  ApiHealthPredictions,
  ApiRefreshDisks,
  ApiSetView,
  ApiNetwork,
  ApiNetworkInventory,
  ApiNetworkStats,
  ApiVerifyProcess,
  ApiSystemStatus,
  ApiCheStatistics,
  ApiCheLearningProgress,
  ApiStream,
  ApiServiceStop,
  StaticFiles,

  MethodNotAllowedJson,   // 405 {"error":"Method Not Allowed"}
  MethodNotAllowedText,   // 405 "Method Not Allowed"
  SetViewWrongMethod,     // 405 text after a warning line
  FirstRunRequiredApi,    // 403 {"error":"first_run_required","redirect":"/first-run"}
  FirstRunRequired,       // 403 {"error":"first_run_required"}
};

// The number of RouteId values.
inline constexpr int kRouteCount = static_cast<int>(RouteId::FirstRunRequired) + 1;

// A readable name for logs and test messages ("ApiSensors").
std::string_view RouteName(RouteId id);

// Whether a route changes something (settings, alerts, the engine's
// feedback, the disk cache, the shown view, updates, the service's run)
// whatever the request's method: a foreign origin may read nothing of these
// and change nothing through them.
bool RouteChangesState(RouteId id);

// Whether a route holds one of an account's few event-stream places for as
// long as it is open. Another site's page runs in the user's browser, as
// the user's account, and could take every place of that account and lock
// the user's own page out of its streams: these refuse a foreign origin as
// the routes that change state do.
bool RouteHoldsAStreamPlace(RouteId id);

// Whether the machine's company and user names have been entered once.
// Unknown (no database, no row, a failed query) leaves the first-run gate open.
enum class IdentityState { Set, NotSet, Unknown };

// Chooses the route of a request by its method and its decoded path. The
// routes are tried in a fixed order and the first match wins; methods and
// paths compare case-sensitively. Halfway down, the first-run gate asks
// `read_identity` (only for requests that get that far) and, while the
// identity is not set, keeps every later route and the UI files behind the
// first-run page. A `read_identity` that throws counts as Unknown.
RouteId ChooseRoute(std::string_view method, std::string_view path,
                    const std::function<IdentityState()>& read_identity);

}  // namespace brenmoor::service
