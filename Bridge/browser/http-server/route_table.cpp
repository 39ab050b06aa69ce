/*
 * Turns a method and a decoded path into one RouteId, without touching a socket or calling a
 * handler. ChooseRoute scans the first table, then asks for the identity state, and from there
 * either ClosedGateRoute decides or the second table is scanned. Within a table the first matching
 * row wins, so the order of rows is part of the behaviour, and moving a row to the other table
 * changes whether it answers before the names are entered. The tables are constant and the
 * functions keep no state between calls. The remaining functions answer questions about a RouteId
 * that was already chosen.
 */
#include "Bridge/browser/http-server/route_table.h"

#include <array>

namespace brenmoor::service {
namespace {

// How a row's literal is compared with the decoded path; PathMatches carries out each rule.
enum class PathRule {
  Exact,                // the whole path equals the literal
  Prefix,               // the path begins with the literal
  ExactOrEncodedQuery,  // the literal, or the literal followed by '?' (only from an encoded %3F)
  Any,
};

// The views point at string literals, which live as long as the program, so a row owns nothing and
// the tables can be built at compile time.
struct RouteRow {
  std::string_view method;  // empty: any method
  PathRule rule;
  std::string_view path;
  RouteId id;
};

// Rows for a path that take one method come before a row for the same path
// with an empty method, which therefore answers every other method.
constexpr RouteRow kRoutesBeforeGate[] = {
    {"", PathRule::Exact, "/api/sensors", RouteId::ApiSensors},
    {"", PathRule::Prefix, "/api/processes/cpu", RouteId::ApiCpuProcesses},
    {"", PathRule::Prefix, "/api/processes/memory", RouteId::ApiMemoryProcesses},
    {"", PathRule::Prefix, "/api/processes/gpu", RouteId::ApiGpuProcesses},
    {"", PathRule::Prefix, "/api/processes/disk", RouteId::ApiDiskProcesses},
    {"", PathRule::Prefix, "/api/processes/network", RouteId::ApiNetworkProcesses},
    {"", PathRule::Exact, "/api/processes", RouteId::ApiProcesses},
    {"", PathRule::Exact, "/api/telemetry", RouteId::ApiTelemetry},
    {"", PathRule::Exact, "/api/alerts", RouteId::ApiAlerts},
    {"POST", PathRule::Prefix, "/api/alerts/", RouteId::ApiAlertAction},
    {"", PathRule::Exact, "/api/bottleneck", RouteId::ApiBottleneck},
    {"", PathRule::Exact, "/api/degradation", RouteId::ApiDegradation},
    {"", PathRule::Exact, "/api/recommendations", RouteId::ApiRecommendations},
    {"", PathRule::Exact, "/api/che/anomaly-history", RouteId::ApiCheAnomalyHistory},
    {"", PathRule::Exact, "/api/che/potential-anomalies", RouteId::ApiChePotentialAnomalies},
    {"", PathRule::ExactOrEncodedQuery, "/api/che/decision-records", RouteId::ApiCheDecisionRecords},
    {"POST", PathRule::Exact, "/api/update/check", RouteId::ApiUpdateCheck},
    {"", PathRule::Exact, "/api/update/check", RouteId::MethodNotAllowedJson},
    {"POST", PathRule::Exact, "/api/update/apply", RouteId::ApiUpdateApply},
    {"", PathRule::Exact, "/api/update/apply", RouteId::MethodNotAllowedJson},
    {"", PathRule::ExactOrEncodedQuery, "/api/update/events", RouteId::ApiUpdateEvents},
    {"", PathRule::Exact, "/api/version", RouteId::ApiVersion},
    {"POST", PathRule::Exact, "/api/che/anomaly-feedback", RouteId::ApiCheAnomalyFeedback},
    {"POST", PathRule::Exact, "/api/che/resolve-anomaly", RouteId::ApiCheResolveAnomaly},
    {"", PathRule::Exact, "/api/che/summary", RouteId::ApiCheSummary},
    {"", PathRule::Exact, "/api/che/status", RouteId::ApiCheStatus},
    {"", PathRule::Exact, "/api/app/version", RouteId::ApiAppVersion},
    {"GET", PathRule::Exact, "/api/config", RouteId::ApiConfigGet},
    {"POST", PathRule::Exact, "/api/config", RouteId::ApiConfigPost},
    {"", PathRule::Exact, "/api/config", RouteId::MethodNotAllowedJson},
};

// The two closing rows accept any path, the first for GET and the second for every other method,
// so a scan of this table always finds a row. ChooseRoute relies on that, and a row placed after
// them would never be reached. A path listed for POST only falls through to them: GET
// /api/verify-process becomes StaticFiles, and PUT /api/verify-process becomes
// MethodNotAllowedText.
constexpr RouteRow kRoutesAfterGate[] = {
    {"", PathRule::Exact, "/health", RouteId::Health},
    {"GET", PathRule::Exact, "/first-run", RouteId::FirstRunFile},
    {"POST", PathRule::Exact, "/first-run", RouteId::FirstRunSubmit},
    {"", PathRule::Exact, "/api/che/v2/ensemble", RouteId::ApiCheV2Ensemble},
    {"", PathRule::Exact, "/api/che/v2/pipeline", RouteId::ApiCheV2Pipeline},
    {"", PathRule::Exact, "/api/che/v2/thresholds", RouteId::ApiCheV2Thresholds},
    {"", PathRule::Exact, "/api/che/v2/feedback", RouteId::ApiCheV2Feedback},
    {"", PathRule::Exact, "/api/che/cloud-stats", RouteId::ApiCheCloudStats},
    {"", PathRule::Exact, "/api/app-conflicts", RouteId::ApiAppConflicts},
    {"", PathRule::Exact, "/api/inventory", RouteId::ApiInventory},
    {"", PathRule::Exact, "/api/health-predictions", RouteId::ApiHealthPredictions},
    {"", PathRule::Exact, "/api/refresh-disks", RouteId::ApiRefreshDisks},
    {"POST", PathRule::Exact, "/api/set-view", RouteId::ApiSetView},
    {"", PathRule::Exact, "/api/set-view", RouteId::SetViewWrongMethod},
    {"", PathRule::Exact, "/api/network", RouteId::ApiNetwork},
    {"", PathRule::Exact, "/api/network/inventory", RouteId::ApiNetworkInventory},
    {"", PathRule::Exact, "/api/network/stats", RouteId::ApiNetworkStats},
    {"POST", PathRule::Exact, "/api/verify-process", RouteId::ApiVerifyProcess},
    {"", PathRule::Exact, "/api/system-status", RouteId::ApiSystemStatus},
    {"", PathRule::Exact, "/api/che/statistics", RouteId::ApiCheStatistics},
    {"", PathRule::Exact, "/api/che/learning-progress", RouteId::ApiCheLearningProgress},
    {"", PathRule::Exact, "/api/stream", RouteId::ApiStream},
    {"", PathRule::Exact, "/api/service/stop", RouteId::ApiServiceStop},
    {"GET", PathRule::Any, "", RouteId::StaticFiles},
    {"", PathRule::Any, "", RouteId::MethodNotAllowedText},
};

// Looks at the path only; FirstMatch has compared the method before it calls this.
bool PathMatches(const RouteRow& row, std::string_view path) {
  switch (row.rule) {
    case PathRule::Exact: return path == row.path;
    // substr shortens the count when the path is shorter than the literal, so a short path simply
    // compares unequal. Nothing is asked about what follows the literal: /api/processes/cpu/5 and
    // /api/processes/cpus both match /api/processes/cpu.
    case PathRule::Prefix: return path.substr(0, row.path.size()) == row.path;
    case PathRule::ExactOrEncodedQuery:
      // The size test must come before the index, because reading one past the end of a
      // string_view is undefined. With /api/update/events as the literal, /api/update/events?x=1
      // matches and /api/update/eventsx does not.
      return path == row.path ||
             (path.size() > row.path.size() && path.substr(0, row.path.size()) == row.path && path[row.path.size()] == '?');
    case PathRule::Any: return true;
  }
  return false;
}

// N is deduced from the array, so one function scans both tables. The result points into a
// constant table and stays valid; it is null when no row fits, which for the first table means
// that the request goes on to the gate.
template <std::size_t N>
const RouteRow* FirstMatch(const RouteRow (&rows)[N], std::string_view method, std::string_view path) {
  for (const RouteRow& row : rows) {
    // DELETE /api/config skips the GET and POST rows and stops at the row with the empty method,
    // which gives MethodNotAllowedJson.
    if ((row.method.empty() || row.method == method) && PathMatches(row, path)) return &row;
  }
  return nullptr;
}

// Turns a missing reader and a throwing one into Unknown, so a failure to read the identity cannot
// end the choice of a route or close the gate.
IdentityState ReadIdentityGuarded(const std::function<IdentityState()>& read_identity) {
  if (!read_identity) return IdentityState::Unknown;
  try {
    return read_identity();
  } catch (...) {
    return IdentityState::Unknown;
  }
}

// With the identity not set the gate decides every request that reaches it.
RouteId ClosedGateRoute(std::string_view method, std::string_view path) {
  // Exact comparison: /first-run/ with a closing slash is not this path and is handled further
  // down.
  if (path == "/first-run") {
    // The built-in page is chosen directly here, so the UI folder's first-run.html is not used
    // while the gate is closed.
    if (method == "GET") return RouteId::FirstRunPage;
    if (method == "POST") return RouteId::FirstRunSubmit;
    return RouteId::MethodNotAllowedJson;
  }
  if (path == "/health") return RouteId::Health;
  // The state of the data folder and the database, told before the names
  // are asked: a database set aside is why they are asked again.
  if (path == "/api/system-status" && method == "GET") return RouteId::ApiSystemStatus;
  // 5 is the length of "/api/", so a bare /api counts as an ordinary page path. A POST to
  // /api/system-status ends here too, since only its GET was let through above.
  if (path.substr(0, 5) == "/api/") return RouteId::FirstRunRequiredApi;
  // A browser that opens any page path gets the first-run page at once, without a redirect; other
  // methods get the 403.
  return method == "GET" ? RouteId::FirstRunPage : RouteId::FirstRunRequired;
}

// Names are found by position, so they must stand in the order of RouteId: Health is value 27 and
// the 28th name. A name too many does not compile, but one left out leaves an empty name at the
// end and shifts those after the gap.
constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "ApiSensors", "ApiCpuProcesses", "ApiMemoryProcesses", "ApiGpuProcesses", "ApiDiskProcesses",
    "ApiNetworkProcesses", "ApiProcesses", "ApiTelemetry", "ApiAlerts", "ApiAlertAction", "ApiBottleneck",
    "ApiDegradation", "ApiRecommendations", "ApiCheAnomalyHistory", "ApiChePotentialAnomalies",
    "ApiCheDecisionRecords", "ApiUpdateCheck", "ApiUpdateApply", "ApiUpdateEvents", "ApiVersion",
    "ApiCheAnomalyFeedback", "ApiCheResolveAnomaly", "ApiCheSummary", "ApiCheStatus", "ApiAppVersion",
    "ApiConfigGet", "ApiConfigPost", "Health", "FirstRunFile", "FirstRunPage", "FirstRunSubmit",
    "ApiCheV2Ensemble", "ApiCheV2Pipeline", "ApiCheV2Thresholds", "ApiCheV2Feedback", "ApiCheCloudStats",
    "ApiAppConflicts", "ApiInventory", "ApiHealthPredictions", "ApiRefreshDisks", "ApiSetView", "ApiNetwork",
    "ApiNetworkInventory", "ApiNetworkStats", "ApiVerifyProcess", "ApiSystemStatus", "ApiCheStatistics",
    "ApiCheLearningProgress", "ApiStream", "ApiServiceStop", "StaticFiles", "MethodNotAllowedJson",
    "MethodNotAllowedText", "SetViewWrongMethod", "FirstRunRequiredApi", "FirstRunRequired",
};

}  // namespace

// The range test covers a number cast to RouteId that is no route; with 56 routes the last valid
// index is 55.
std::string_view RouteName(RouteId id) {
  const int index = static_cast<int>(id);
  return index >= 0 && index < kRouteCount ? kRouteNames[index] : "Unknown";
}

// Judged by route and not by method, because some of these rows, such as /api/service/stop and
// /api/refresh-disks, accept any method, so a plain GET triggers them as well.
bool RouteChangesState(RouteId id) {
  switch (id) {
    case RouteId::ApiAlertAction:
    case RouteId::ApiUpdateCheck:
    case RouteId::ApiUpdateApply:
    case RouteId::ApiCheAnomalyFeedback:
    case RouteId::ApiCheResolveAnomaly:
    case RouteId::ApiConfigPost:
    case RouteId::FirstRunSubmit:
    case RouteId::ApiRefreshDisks:
    case RouteId::ApiSetView:
    case RouteId::ApiVerifyProcess:
    case RouteId::ApiServiceStop:
      return true;
    // A new route that changes something counts as read-only until it is listed above.
    default:
      return false;
  }
}

bool RouteHoldsAStreamPlace(RouteId id) { return id == RouteId::ApiStream || id == RouteId::ApiUpdateEvents; }

RouteId ChooseRoute(std::string_view method, std::string_view path,
                    const std::function<IdentityState()>& read_identity) {
  // A match here returns before the identity is read, so these routes work the same with the names
  // missing and cost no identity lookup.
  if (const RouteRow* row = FirstMatch(kRoutesBeforeGate, method, path)) return row->id;
  // Only NotSet closes the gate; Set and Unknown both go on to the second table.
  if (ReadIdentityGuarded(read_identity) == IdentityState::NotSet) return ClosedGateRoute(method, path);
  // The result is used without a null test because the closing rows of this table match every
  // request.
  return FirstMatch(kRoutesAfterGate, method, path)->id;
}

}  // namespace brenmoor::service
