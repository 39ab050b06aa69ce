/*
 * Checks which route ChooseRoute picks for a method and a path, and how the identity gate changes
 * that choice. Tables of cases run through ExpectRoutes, which hands ChooseRoute a callback
 * returning a fixed identity state. The same request can be expected to give different routes in
 * the open-gate and closed-gate tables, so a change to the order of the routes usually has to be
 * checked against both. The remaining tests cover the callback itself: what happens when it throws
 * or is absent, and that it is not called for a route decided before the gate.
 */
#include "Bridge/browser/http-server/route_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace brenmoor::service {
namespace {

// One request and the route it should get. The path is passed to ChooseRoute as it stands, so a
// question mark in it counts as part of the path.
struct RouteCase {
  std::string method;
  std::string path;
  RouteId expected;
};

// Takes a pointer range because the tables differ in length. Failures are reported by route name
// and do not stop the loop, so one run shows every row that is off.
void ExpectRoutes(const RouteCase* begin, const RouteCase* end, IdentityState identity) {
  for (const RouteCase* c = begin; c != end; ++c) {
    // The state is wrapped in a callback because ChooseRoute asks for it only when it needs it.
    const RouteId chosen = ChooseRoute(c->method, c->path, [identity] { return identity; });
    EXPECT_EQ(chosen, c->expected) << c->method << " " << c->path << ": got " << RouteName(chosen) << ", expected "
                                   << RouteName(c->expected);
  }
}

TEST(RouteTableTest, ChoosesTheFirstMatchingRowWithTheGateOpen) {
  // Some rows match by prefix, so cpu-usage and gpux still reach their process lists, while
  // /api/processes/ with its trailing slash matches none. Others accept the exact path or one
  // followed by a question mark: decision-records?since=1 matches and decision-recordsx does not.
  // Methods and paths are case-sensitive. What no row takes goes to the static files for GET and
  // to a plain-text refusal for other methods, which is also where the empty method ends up.
  const RouteCase cases[] = {
      {"GET", "/api/sensors", RouteId::ApiSensors},
      {"DELETE", "/api/sensors", RouteId::ApiSensors},
      {"GET", "/api/processes/cpu", RouteId::ApiCpuProcesses},
      {"GET", "/api/processes/cpu-usage", RouteId::ApiCpuProcesses},
      {"GET", "/api/processes/gpux", RouteId::ApiGpuProcesses},
      {"GET", "/api/processes/memory", RouteId::ApiMemoryProcesses},
      {"GET", "/api/processes/disk", RouteId::ApiDiskProcesses},
      {"GET", "/api/processes/network", RouteId::ApiNetworkProcesses},
      {"GET", "/api/processes", RouteId::ApiProcesses},
      {"GET", "/api/processes/", RouteId::StaticFiles},
      {"GET", "/api/telemetry", RouteId::ApiTelemetry},
      {"GET", "/api/alerts", RouteId::ApiAlerts},
      {"POST", "/api/alerts/17/acknowledge", RouteId::ApiAlertAction},
      {"DELETE", "/api/alerts/17/acknowledge", RouteId::MethodNotAllowedText},
      {"GET", "/api/alerts/17", RouteId::StaticFiles},
      {"GET", "/api/che/decision-records", RouteId::ApiCheDecisionRecords},
      {"GET", "/api/che/decision-records?since=1", RouteId::ApiCheDecisionRecords},
      {"GET", "/api/che/decision-recordsx", RouteId::StaticFiles},
      {"POST", "/api/update/check", RouteId::ApiUpdateCheck},
      {"GET", "/api/update/check", RouteId::MethodNotAllowedJson},
      {"POST", "/api/update/apply", RouteId::ApiUpdateApply},
      {"GET", "/api/update/apply", RouteId::MethodNotAllowedJson},
      {"GET", "/api/update/events", RouteId::ApiUpdateEvents},
      {"GET", "/api/update/events?x=1", RouteId::ApiUpdateEvents},
      {"GET", "/api/version", RouteId::ApiVersion},
      {"POST", "/api/che/anomaly-feedback", RouteId::ApiCheAnomalyFeedback},
      {"GET", "/api/che/anomaly-feedback", RouteId::StaticFiles},
      {"POST", "/api/che/resolve-anomaly", RouteId::ApiCheResolveAnomaly},
      {"GET", "/api/che/summary", RouteId::ApiCheSummary},
      {"GET", "/api/che/status", RouteId::ApiCheStatus},
      {"GET", "/api/app/version", RouteId::ApiAppVersion},
      {"GET", "/api/config", RouteId::ApiConfigGet},
      {"POST", "/api/config", RouteId::ApiConfigPost},
      {"PUT", "/api/config", RouteId::MethodNotAllowedJson},
      {"GET", "/health", RouteId::Health},
      {"GET", "/first-run", RouteId::FirstRunFile},
      {"POST", "/first-run", RouteId::FirstRunSubmit},
      {"PUT", "/first-run", RouteId::MethodNotAllowedText},
      {"GET", "/api/che/v2/ensemble", RouteId::ApiCheV2Ensemble},
      {"GET", "/api/che/v2/pipeline", RouteId::ApiCheV2Pipeline},
      {"GET", "/api/che/v2/thresholds", RouteId::ApiCheV2Thresholds},
      {"GET", "/api/che/v2/feedback", RouteId::ApiCheV2Feedback},
      {"GET", "/api/che/cloud-stats", RouteId::ApiCheCloudStats},
      {"GET", "/api/app-conflicts", RouteId::ApiAppConflicts},
      {"GET", "/api/inventory", RouteId::ApiInventory},
      {"GET", "/api/health-predictions", RouteId::ApiHealthPredictions},
      {"GET", "/api/refresh-disks", RouteId::ApiRefreshDisks},
      {"POST", "/api/set-view", RouteId::ApiSetView},
      {"GET", "/api/set-view", RouteId::SetViewWrongMethod},
      {"GET", "/api/network", RouteId::ApiNetwork},
      {"GET", "/api/network/", RouteId::StaticFiles},
      {"GET", "/api/network/inventory", RouteId::ApiNetworkInventory},
      {"GET", "/api/network/stats", RouteId::ApiNetworkStats},
      {"POST", "/api/verify-process", RouteId::ApiVerifyProcess},
      {"GET", "/api/verify-process", RouteId::StaticFiles},
      {"GET", "/api/system-status", RouteId::ApiSystemStatus},
      {"GET", "/api/che/statistics", RouteId::ApiCheStatistics},
      {"GET", "/api/che/learning-progress", RouteId::ApiCheLearningProgress},
      {"GET", "/api/stream", RouteId::ApiStream},
      {"GET", "/api/service/stop", RouteId::ApiServiceStop},
      {"GET", "/API/SENSORS", RouteId::StaticFiles},
      {"get", "/", RouteId::MethodNotAllowedText},
      {"GET", "/api/unknown", RouteId::StaticFiles},
      {"POST", "/anything", RouteId::MethodNotAllowedText},
      {"", "", RouteId::MethodNotAllowedText},
  };
  ExpectRoutes(std::begin(cases), std::end(cases), IdentityState::Set);
  // An unknown identity must give the same routes as a set one, so the whole table is run a second
  // time.
  ExpectRoutes(std::begin(cases), std::end(cases), IdentityState::Unknown);
}

TEST(RouteTableTest, ClosedGateKeepsLaterRoutesBehindTheFirstRunPage) {
  // Compare with the open gate: GET /first-run now gives the setup page instead of the file, and
  // PUT /first-run is refused in JSON instead of text. The DELETE on an alert shows that the gate
  // comes before the method check, since it gets the first-run answer and not the refusal. For
  // what the gate holds back, the /api/ rows get one reply whatever the method, while other paths
  // get the page for GET and a separate reply for POST.
  const RouteCase cases[] = {
      // Routes before the gate answer whatever the identity.
      {"GET", "/api/sensors", RouteId::ApiSensors},
      {"GET", "/api/telemetry", RouteId::ApiTelemetry},
      {"GET", "/api/che/status", RouteId::ApiCheStatus},
      {"GET", "/api/config", RouteId::ApiConfigGet},
      // The gate decides everything else.
      {"GET", "/", RouteId::FirstRunPage},
      {"GET", "/dashboard", RouteId::FirstRunPage},
      {"GET", "/first-run", RouteId::FirstRunPage},
      {"POST", "/first-run", RouteId::FirstRunSubmit},
      {"PUT", "/first-run", RouteId::MethodNotAllowedJson},
      {"GET", "/health", RouteId::Health},
      // Every other GET, the setup page's own logo images included, gets
      // the setup page.
      {"GET", "/Brenmoor.png", RouteId::FirstRunPage},
      {"GET", "/logo.png", RouteId::FirstRunPage},
      {"GET", "/other.png", RouteId::FirstRunPage},
      {"GET", "/api/inventory", RouteId::FirstRunRequiredApi},
      {"GET", "/api/stream", RouteId::FirstRunRequiredApi},
      {"DELETE", "/api/alerts/17/acknowledge", RouteId::FirstRunRequiredApi},
      {"POST", "/anything", RouteId::FirstRunRequired},
  };
  ExpectRoutes(std::begin(cases), std::end(cases), IdentityState::NotSet);
}

TEST(RouteTableTest, AnIdentityCheckThatFailsLeavesTheGateOpen) {
  // ChooseRoute has to catch the exception itself, and then routes as if the gate were open. The
  // lambda needs its written return type, because a body that only throws would be deduced as
  // void.
  EXPECT_EQ(ChooseRoute("GET", "/", [] () -> IdentityState { throw std::runtime_error("no database"); }),
            RouteId::StaticFiles);
  // A caller may pass no callback at all, so it has to be tested before it is called; without one
  // the gate stays open.
  EXPECT_EQ(ChooseRoute("GET", "/", nullptr), RouteId::StaticFiles);
}

TEST(RouteTableTest, AsksForTheIdentityOnlyPastTheRoutesBeforeTheGate) {
  int asked = 0;
  // Captures the counter by reference, so calls are counted even if the callback is copied on the
  // way.
  const auto count = [&asked] {
    ++asked;
    return IdentityState::Set;
  };
  // The chosen route is ignored here, as only the number of calls matters. Telemetry is decided
  // before the gate, so the count stays at 0.
  ChooseRoute("GET", "/api/telemetry", count);
  EXPECT_EQ(asked, 0);
  ChooseRoute("GET", "/index.html", count);
  // Exactly one call: the state is asked for once per choice and not again for each later row.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace brenmoor::service
