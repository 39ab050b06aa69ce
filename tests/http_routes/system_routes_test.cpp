// The network, version, view, status and health routes.
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/registry/registry.h"
#include "tests/http_routes/routes_fixture.h"

namespace brenmoor::service {
namespace {

// The body that goes with a 503 while the server has no bridge.
constexpr const char* kUnavailable = R"({"error":"Service not available"})";

// Adds a record of the views the server switches to. The setter callbacks write it while a request
// is handled, and the test takes it after the reply has arrived.
class SystemRoutesTest : public RoutesTest {
 protected:
  void RecordView(const std::string& view) {
    std::lock_guard lock(mutex_);
    views_.push_back(view);
  }

  // Empties the record as it returns it, so each check sees just the switches made since the
  // previous one, and a second switch for the same request would show as an extra entry.
  std::vector<std::string> TakeViews() {
    std::lock_guard lock(mutex_);
    return std::exchange(views_, {});
  }

  // Guards views_, since the callbacks may run on one of the server's threads while the test body
  // runs on its own.
  std::mutex mutex_;
  std::vector<std::string> views_;
};

// The three routes share one telemetry source; in these tests they differ only in the 500 body for
// an empty text.
struct NetworkRoute {
  std::string target;
  std::string empty_body;
};

const NetworkRoute kNetworkRoutes[] = {
    {"/api/network", R"({"error":"Failed to get network telemetry"})"},
    {"/api/network/inventory", R"({"error":"Failed to get network inventory"})"},
    {"/api/network/stats", R"({"error":"Failed to get network stats"})"},
};

// SetUp starts the server without a bridge and this test never calls InstallBridge, so the
// requests meet a running server that has nothing to ask.
TEST_F(SystemRoutesTest, WithoutBridgeTheBridgeRoutesAnswer503) {
  for (const std::string target : {"/api/network", "/api/network/inventory", "/api/network/stats",
                                   "/api/system-status", "/api/inventory", "/api/refresh-disks"}) {
    const auto reply = Send("GET", target);
    EXPECT_EQ(reply.status, 503) << target;
    EXPECT_EQ(reply.body, kUnavailable) << target;
  }
}

// The inventory and the disk refresh pass the bridge's text on, an error
// object included; only an empty text is a failure of the route itself.
TEST_F(SystemRoutesTest, InventoryAndDiskRefreshPassTheBridgesTextOnAndAnEmptyOneIs500) {
  // `text` is what the bridge's callable returns; `status` and `body` are what the client must
  // then see.
  struct Case {
    std::string target;
    std::string text;
    int status;
    std::string body;
  };
  // The second row is the telling one: an error object is still a non-empty text, so it goes out
  // with status 200, while the empty texts give a 500 with the route's own wording.
  const Case cases[] = {
      {"/api/inventory", R"({"components":[]})", 200, R"({"components":[]})"},
      {"/api/inventory", R"({"error":"Failed to get inventory: disk gone"})", 200,
       R"({"error":"Failed to get inventory: disk gone"})"},
      {"/api/inventory", "", 500, R"({"error":"Failed to get inventory data"})"},
      {"/api/refresh-disks", R"({"status":"success"})", 200, R"({"status":"success"})"},
      {"/api/refresh-disks", "", 500, R"({"error":"Failed to refresh disks"})"},
  };
  for (const Case& c : cases) {
    // Both callables return the same text, so a row works for either target. From the second row
    // on they are replaced while the server already holds the bridge, which is fine because Send
    // has waited for the previous reply.
    bridge_->SetInventoryRetriever([&c] { return c.text; });
    bridge_->SetDiskRefresher([&c] { return c.text; });
    InstallBridge();
    const auto reply = Send("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.text;
    EXPECT_EQ(reply.body, c.body) << c.target << " " << c.text;
  }
}

TEST_F(SystemRoutesTest, NetworkRoutesSwitchToTheNetworkViewAndAnswerTheTelemetry) {
  // The setter's own answer "{}" must not turn up in the reply, which carries the telemetry text
  // alone.
  bridge_->SetActiveViewSetter([this](const std::string& view) {
    RecordView(view);
    return std::string("{}");
  });
  bridge_->SetNetworkTelemetryRetriever([] { return std::string(R"({"adapters":[{"name":"lo"}]})"); });
  InstallBridge();
  for (const auto& route : kNetworkRoutes) {
    for (const std::string method : {"GET", "POST"}) {
      const auto reply = Send(method, route.target);
      EXPECT_EQ(reply.status, 200) << method << " " << route.target;
      EXPECT_EQ(reply.Header("content-type"), "application/json");
      EXPECT_EQ(reply.body, R"({"adapters":[{"name":"lo"}]})") << method << " " << route.target;
      // Exactly one switch for each request, for GET and POST alike.
      EXPECT_EQ(TakeViews(), std::vector<std::string>{"network"}) << method << " " << route.target;
    }
  }
  // Only the exact paths are these routes.
  EXPECT_EQ(Send("POST", "/api/network/").status, 405);
  // The path with a trailing slash is turned away before the view is touched.
  EXPECT_TRUE(TakeViews().empty());
}

// Each case runs over all three routes with a view setter that throws, so the expected status and
// body come from the telemetry alone.
TEST_F(SystemRoutesTest, NetworkRoutesAnswerTheirOwnErrors) {
  struct Case {
    std::string name;
    std::function<std::string()> telemetry;  // empty: no retriever installed
    int status;
    std::string body;  // empty: the route's own 500 body
  };
  // An empty text is the route's failure and an exception gives its message, with the quotes
  // escaped for JSON. A missing retriever is a 200, because the bridge's fixed text is not empty.
  const Case cases[] = {
      {"empty text", [] { return std::string(); }, 500, ""},
      {"exception", []() -> std::string { throw std::runtime_error("adapter \"eth0\" gone"); }, 500,
       R"({"error":"adapter \"eth0\" gone"})"},
      {"no retriever", nullptr, 200, R"({"error":"Network telemetry retriever not set"})"},
  };
  for (const auto& c : cases) {
    // Each case gets a new bridge, so no callable is left over from the case before.
    auto bridge = CreateGrpcBridge();
    // A failing view switch never shows.
    bridge->SetActiveViewSetter([this](const std::string& view) -> std::string {
      RecordView(view);
      // Throws an int on purpose: a handler that catches only std::exception would let it through.
      throw 7;
    });
    bridge->SetNetworkTelemetryRetriever(c.telemetry);
    server_.SetGrpcBridge(bridge.get());
    for (const auto& route : kNetworkRoutes) {
      const auto reply = Send("GET", route.target);
      EXPECT_EQ(reply.status, c.status) << c.name << " " << route.target;
      EXPECT_EQ(reply.body, c.body.empty() ? route.empty_body : c.body) << c.name << " " << route.target;
      EXPECT_EQ(TakeViews(), std::vector<std::string>{"network"}) << c.name << " " << route.target;
    }
    // The local bridge is destroyed at the end of this round, and the server holds a plain pointer
    // to it, so the pointer has to be taken back first.
    server_.SetGrpcBridge(nullptr);
  }
}

// Without a bridge there is nobody to switch the view, so the server answers success, marks it as
// queued and keeps one value: after "cpu" and then "gpu" just "gpu" is pending.
TEST_F(SystemRoutesTest, SetViewBeforeTheBridgeIsQueuedAndTheLatestWins) {
  EXPECT_EQ(server_.GetPendingActiveView(), "");
  for (const std::string view : {"cpu", "gpu"}) {
    const auto reply = Send("POST", "/api/set-view", R"({"view":")" + view + R"("})");
    EXPECT_EQ(reply.status, 200) << view;
    EXPECT_EQ(reply.body, R"({"success":true,"queued":true})") << view;
  }
  EXPECT_EQ(server_.GetPendingActiveView(), "gpu");
}

TEST_F(SystemRoutesTest, SetViewWithoutAViewChangesNothing) {
  // Queues a real view first, so that a refused request which cleared or replaced the pending view
  // would be noticed below.
  ASSERT_EQ(Send("POST", "/api/set-view", R"({"view":"memory"})").status, 200);
  // An empty body, an empty view and a body without the key all count as a missing view.
  for (const std::string body : {"", R"({"view":""})", R"({"other":"cpu"})"}) {
    const auto reply = Send("POST", "/api/set-view", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"Missing view"})") << body;
  }
  EXPECT_EQ(server_.GetPendingActiveView(), "memory");
  const auto wrong_method = Send("GET", "/api/set-view");
  EXPECT_EQ(wrong_method.status, 405);
  // The refusal of a wrong method is plain text, unlike the JSON errors of the route itself.
  EXPECT_EQ(wrong_method.body, "Method Not Allowed");
}

TEST_F(SystemRoutesTest, SetViewWithABridgeAnswersTheBridgesText) {
  // Stands in for the real setter: it records the view even when it then throws, so the refused
  // view can be checked too.
  bridge_->SetActiveViewSetter([this](const std::string& view) -> std::string {
    RecordView(view);
    if (view == "broken") throw std::runtime_error("view \"broken\" refused");
    return R"({"success":true,"message":"View set to )" + view + R"("})";
  });
  InstallBridge();
  struct Case {
    std::string view;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"cpu", 200, R"({"success":true,"message":"View set to cpu"})"},
      {"CPU", 200, R"({"success":true,"message":"View set to CPU"})"},  // any text goes to the bridge
      {"broken", 500, R"({"error":"view \"broken\" refused"})"},
  };
  for (const auto& c : cases) {
    const auto reply = Send("POST", "/api/set-view", R"({"view":")" + c.view + R"("})");
    EXPECT_EQ(reply.status, c.status) << c.view;
    EXPECT_EQ(reply.body, c.body) << c.view;
    EXPECT_EQ(TakeViews(), std::vector<std::string>{c.view}) << c.view;
    // The requested view is kept as pending also with a bridge installed, even for "broken", where
    // the client got a 500.
    EXPECT_EQ(server_.GetPendingActiveView(), c.view);
  }
}

// The route judges the bridge's answer by whether it is empty, not by its content, so a missing
// setter is reported as an error object under status 200.
TEST_F(SystemRoutesTest, SetViewWithoutSetterAnswersTheBridgesFixedText) {
  InstallBridge();
  const auto reply = Send("POST", "/api/set-view", R"({"view":"cpu"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"error":"Active view setter not available"})");
}

TEST_F(SystemRoutesTest, SystemStatusAnswersTheBridgesDocument) {
  struct Case {
    std::string name;
    std::function<std::string()> retriever;
    int status;
    std::string body;
  };
  // In the last row the thrown message holds a real tab, while the raw string expects a backslash
  // and a "t", so the row checks that control characters are escaped in the error body.
  const Case cases[] = {
      {"document", [] { return std::string(R"({"adminRights":false})"); }, 200, R"({"adminRights":false})"},
      {"no retriever", nullptr, 200, R"({"error":"System status retriever not set"})"},
      {"empty text", [] { return std::string(); }, 500, R"({"error":"Failed to get system status"})"},
      {"exception", []() -> std::string { throw std::runtime_error("probe\tfailed"); }, 500,
       R"({"error":"probe\tfailed"})"},
  };
  for (const auto& c : cases) {
    auto bridge = CreateGrpcBridge();
    bridge->SetSystemStatusRetriever(c.retriever);
    server_.SetGrpcBridge(bridge.get());
    for (const std::string method : {"GET", "POST"}) {
      const auto reply = Send(method, "/api/system-status");
      EXPECT_EQ(reply.status, c.status) << c.name;
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    // Detaches the bridge before it goes out of scope, as the server would otherwise keep a
    // dangling pointer into the next round.
    server_.SetGrpcBridge(nullptr);
  }
}

// A probe compares the body with "ok": nothing else is in it, whatever the
// method, also while the first-run gate turns other routes away.
TEST_F(SystemRoutesTest, HealthAnswersOkForAnyMethodAlsoBehindTheFirstRunGate) {
  // DELETE is included because the API routes turn away methods they do not know, and this one
  // must not.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    const auto reply = Send(method, "/health");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.Header("content-type"), "text/plain") << method;
    EXPECT_EQ(reply.body, "ok") << method;
  }
  // A second server is used so that the fixture's own stays without a gate. Its reader reports
  // that the names are not set, and it is installed before Start so that the first request already
  // meets the gate.
  HttpServer gated(ShortOptions());
  gated.SetIdentityReader([] { return IdentityState::NotSet; });
  ASSERT_TRUE(gated.Start(0, ""));
  const int port = gated.BoundPort();
  const auto reply = testing::Exchange(port, testing::BuildRequest("GET", "/health", port));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "text/plain");
  EXPECT_EQ(reply.body, "ok");
  // The status answers behind the gate (it tells of a database set aside
  // before the names are asked again); the other routes wait for the names.
  EXPECT_EQ(testing::Exchange(port, testing::BuildRequest("GET", "/api/inventory", port)).status, 403);
}

TEST_F(SystemRoutesTest, AppVersionAnswersThisProgramsVersionAndTheLastUpdateTime) {
  // This test program carries the version note 2.4.0.12 (see CMakeLists.txt).
  EXPECT_EQ(Send("GET", "/api/app/version").body, R"({"version":"2.4.0.12"})");

  // Created after the first request, which therefore checks the answer before this test has stored
  // any update time.
  auto key = platform::Registry::Machine().CreateKey(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  ASSERT_TRUE(key.has_value());
  struct Case {
    std::string stored;
    std::string body;
  };
  // The stored text is passed on as it is, without being read as a date: quotes are only escaped.
  // An empty value counts as none, so "updatedAt" is left out instead of being sent empty.
  const Case cases[] = {
      {"2025-01-02T03:04:05.678Z", R"({"version":"2.4.0.12","updatedAt":"2025-01-02T03:04:05.678Z"})"},
      {"", R"({"version":"2.4.0.12"})"},
      {"said \"now\"", R"({"version":"2.4.0.12","updatedAt":"said \"now\""})"},
  };
  for (const auto& c : cases) {
    // Written while the server is running, so the route has to read the value for each request;
    // one remembered from an earlier row would fail the next.
    ASSERT_EQ(key->WriteValue("UpdatedAt", c.stored), platform::RegistryStatus::Ok);
    for (const std::string method : {"GET", "POST"}) {
      const auto reply = Send(method, "/api/app/version");
      EXPECT_EQ(reply.status, 200) << c.stored;
      EXPECT_EQ(reply.Header("content-type"), "application/json");
      EXPECT_EQ(reply.body, c.body) << c.stored;
    }
  }
}

// Values from a request go into log messages; a line break in one must not
// end the line and start a forged one.
TEST_F(SystemRoutesTest, RequestDataCannotForgeLogLines) {
  testing::TempFolder logs;
  // Sends the log files to a folder of this test's own, so that the lines counted below come from
  // its two requests.
  Brenmoor::Logging::SetLogRoot(logs.path());
  const std::string forged = "FATAL [service_main] forged";
  // The body carries a real carriage return and line feed inside the JSON string, and the route
  // accepts it as part of the view, so the raw characters reach the server.
  EXPECT_EQ(Send("POST", "/api/set-view", "{\"view\":\"cpu\r\n" + forged + "\"}").status, 200);
  // A decoded path, refused for its foreign Host.
  const std::string foreign = "GET /x%0D%0A" + std::string("FATAL%20[http_server]%20forged") +
                              " HTTP/1.1\r\nHost: evil.example\r\n\r\n";
  EXPECT_EQ(testing::Exchange(port_, foreign).status, 403);
  // Moves the log root off the temporary folder before that folder goes away.
  Brenmoor::Logging::SetLogRoot({});

  for (const std::string file : {"service_main.log", "http_server.log"}) {
    const std::string text = testing::ReadFile(logs.path() / "log" / file);
    std::size_t lines_with_it = 0;
    std::size_t start = 0;
    // Looks at each line that ends in a line feed: for "a\nb\n" it takes "a" from position 0 and
    // "b" from position 2, then stops.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line.find("forged") == std::string::npos) continue;
      ++lines_with_it;
      // The real message mentions HTTP, but neither forged text has it in capitals. If the line
      // break had got through, the forged words would stand on a line without it.
      EXPECT_NE(line.find("HTTP"), std::string::npos) << file << ": a line of its own: " << line;
      // A lone carriage return does not split lines in this loop but can overwrite them on a
      // terminal, so it is looked for separately.
      EXPECT_EQ(line.find('\r'), std::string::npos) << file << ": " << line;
    }
    // Zero would mean that the message was not logged and the checks above had nothing to look at;
    // two would mean that it was split or written twice.
    EXPECT_EQ(lines_with_it, 1u) << file << "\n" << text;
  }
}

// A page from anywhere can make the browser send a GET to this server: a
// route that changes state refuses a foreign origin whatever the method,
// while the read-only routes still answer it.
TEST_F(SystemRoutesTest, ARouteThatChangesStateRefusesAForeignOriginWhateverTheMethod) {
  // Atomic because the refresher counts while a request is handled and the test reads the total
  // from its own thread.
  std::atomic<int> refreshes{0};
  bridge_->SetDiskRefresher([&refreshes] {
    ++refreshes;
    return std::string(R"({"status":"success"})");
  });
  bridge_->SetInventoryRetriever([] { return std::string(R"({"components":[]})"); });
  InstallBridge();
  // An origin is scheme, host and port together, so the server's own can be built only once the
  // port is known.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string method;
    std::string target;
    std::string origin;  // empty: no Origin header
    int status;
    // A running total over the rows, not a count for one row, so the order of the cases matters.
    int refreshes_after;
  };
  // The three refused refreshes leave the total at 0, the server's own origin brings it to 1 and a
  // request without an origin to 2. The refused stop and the read-only inventory leave it there.
  // "null" is what browsers send for an opaque origin, such as a sandboxed frame, and it counts as
  // foreign.
  const Case cases[] = {
      {"GET", "/api/refresh-disks", "http://evil.example", 403, 0},
      {"GET", "/api/refresh-disks", "null", 403, 0},
      {"POST", "/api/refresh-disks", "http://evil.example", 403, 0},
      {"GET", "/api/refresh-disks", own, 200, 1},
      {"GET", "/api/refresh-disks", "", 200, 2},
      {"GET", "/api/service/stop", "http://evil.example", 403, 2},
      {"GET", "/api/inventory", "http://evil.example", 200, 2},
  };
  for (const Case& c : cases) {
    const std::string headers = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    const auto reply = testing::Exchange(port_, testing::BuildRequest(c.method, c.target, port_, headers));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " from " << c.origin;
    // The status alone would not show a route that refreshes first and refuses afterwards; the
    // total does.
    EXPECT_EQ(refreshes.load(), c.refreshes_after) << c.method << " " << c.target << " from " << c.origin;
  }
}

// What a browser sends for a cross-site <img> or form: no Origin on a GET, but
// Sec-Fetch-Site says where the request comes from. A route that changes
// state refuses "cross-site" and "same-site" (another port of this host is
// another site's page), and a request with two Origin headers, whichever of
// them is this server's.
TEST_F(SystemRoutesTest, ARouteThatChangesStateRefusesCrossSiteFetchesAndDoubledOrigins) {
  std::atomic<int> refreshes{0};
  bridge_->SetDiskRefresher([&refreshes] {
    ++refreshes;
    return std::string(R"({"status":"success"})");
  });
  bridge_->SetInventoryRetriever([] { return std::string(R"({"components":[]})"); });
  InstallBridge();
  // A complete header line here, with its line break, so that it can be joined to other headers in
  // either order.
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string method;
    std::string target;
    std::string headers;
    int status;
    int refreshes_after;
  };
  // "Cross-Site" in capitals checks that the value is compared without regard to case. Two Origin
  // headers give a 400 as a malformed request, not a 403. "none", sent when the user opens an
  // address directly, is let through like "same-origin", so the three accepted refreshes count 1,
  // 2 and 3.
  const Case cases[] = {
      {"GET", "/api/refresh-disks", "Sec-Fetch-Site: cross-site\r\n", 403, 0},
      {"GET", "/api/refresh-disks", "Sec-Fetch-Site: same-site\r\n", 403, 0},
      {"POST", "/api/refresh-disks", "Sec-Fetch-Site: Cross-Site\r\n", 403, 0},
      {"GET", "/api/refresh-disks", own + "Origin: http://evil.example\r\n", 400, 0},
      {"GET", "/api/refresh-disks", "Origin: http://evil.example\r\n" + own, 400, 0},
      {"POST", "/api/service/stop", "Sec-Fetch-Site: cross-site\r\n", 403, 0},
      {"GET", "/api/refresh-disks", "Sec-Fetch-Site: same-origin\r\n", 200, 1},
      {"GET", "/api/refresh-disks", "Sec-Fetch-Site: none\r\n", 200, 2},
      {"GET", "/api/refresh-disks", own + "Sec-Fetch-Site: same-origin\r\n", 200, 3},
      {"GET", "/api/inventory", "Sec-Fetch-Site: cross-site\r\n", 200, 3},
  };
  for (const Case& c : cases) {
    const auto reply = testing::Exchange(port_, testing::BuildRequest(c.method, c.target, port_, c.headers));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " with " << c.headers;
    // The last row must stay at 3: the inventory is answered to a cross-site request and changes
    // nothing.
    EXPECT_EQ(refreshes.load(), c.refreshes_after) << c.method << " " << c.target << " with " << c.headers;
  }
}

}  // namespace
}  // namespace brenmoor::service
