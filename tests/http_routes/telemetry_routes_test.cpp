// The telemetry and process routes over real loopback sockets, with a bridge
// whose retrievers record what they were asked.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/http_routes/routes_fixture.h"

namespace brenmoor::service {
namespace {

// Both the data routes and verify-process must answer this text with status 503 while no bridge is
// installed.
constexpr const char* kUnavailable = R"({"error":"Service not available"})";

// The target doubles as a lookup key: InstallRetrievers passes its path literals to the answer
// callback, and a test may search this table for that path. A target here must therefore match the
// literal there character for character.
struct DataRouteCase {
  std::string target;
  std::string answer;      // what the retriever returns
  std::string empty_body;  // the route's 500 body for an empty answer
};

// Every data route with a retriever that answers its own text.
const std::vector<DataRouteCase>& DataRoutes() {
  // Built once, on the first call, even if several threads make that call together, so handing out
  // a reference is enough. The telemetry answer carries a dataSources key because the route notes
  // its absence in the log.
  static const std::vector<DataRouteCase> routes = {
      {"/api/sensors", R"({"kind":"sensors"})", R"({"error":"Failed to get sensor data"})"},
      {"/api/processes", R"({"kind":"processes"})", R"({"error":"Failed to get process data"})"},
      {"/api/processes/cpu", R"({"kind":"cpu"})", R"({"error":"Failed to get CPU process data"})"},
      {"/api/processes/memory", R"({"kind":"memory"})", R"({"error":"Failed to get Memory process data"})"},
      {"/api/processes/gpu", R"({"kind":"gpu"})", R"({"error":"Failed to get GPU process data"})"},
      {"/api/processes/disk", R"({"kind":"disk"})", R"({"error":"Failed to get Disk process data"})"},
      {"/api/processes/network", R"({"kind":"network"})", R"({"error":"Failed to get Network process data"})"},
      {"/api/telemetry", R"({"kind":"telemetry","dataSources":{}})", R"({"error":"Failed to get telemetry data"})"},
  };
  return routes;
}

// A test first fills bridge_ with retrievers and then calls InstallBridge(); until that call the
// routes answer 503. The limits seen by the CPU retriever collect in limits_ under mutex_, to be
// taken out after each reply.
class TelemetryRoutesTest : public RoutesTest {
 protected:
  // Installs retrievers that all answer through `answer(route target)`.
  template <typename Answer>
  void InstallRetrievers(Answer answer) {
    // The callback is captured by value, so every retriever owns a copy and the lambda passed in
    // by the test may be a temporary.
    bridge_->SetSensorsRetriever([answer] { return answer("/api/sensors"); });
    bridge_->SetProcessesRetriever([answer] { return answer("/api/processes"); });
    // Of the five process views only this one records its limit, so a test that checks limits
    // through this helper has to request /api/processes/cpu. The limit is recorded before the
    // callback runs, so it is kept even if the callback throws.
    bridge_->SetCpuProcessesRetriever([this, answer](unsigned int limit) {
      RecordLimit(limit);
      return answer("/api/processes/cpu");
    });
    bridge_->SetMemoryProcessesRetriever([answer](unsigned int) { return answer("/api/processes/memory"); });
    bridge_->SetGpuProcessesRetriever([answer](unsigned int) { return answer("/api/processes/gpu"); });
    bridge_->SetDiskProcessesRetriever([answer](unsigned int) { return answer("/api/processes/disk"); });
    bridge_->SetNetworkProcessesRetriever([answer](unsigned int) { return answer("/api/processes/network"); });
    bridge_->SetTelemetryRetriever([answer] { return answer("/api/telemetry"); });
    // Comes last, so that requests find a bridge with its retrievers already set.
    InstallBridge();
  }

  void RecordLimit(unsigned int limit) {
    std::lock_guard lock(mutex_);
    limits_.push_back(limit);
  }

  std::vector<unsigned int> TakeLimits() {
    std::lock_guard lock(mutex_);
    // Hands the collected limits over and leaves the list empty in one step under the lock, so the
    // next call sees only what was recorded since.
    return std::exchange(limits_, {});
  }

  std::mutex mutex_;
  std::vector<unsigned int> limits_;
};

// Leaving out InstallBridge() is what produces the 503 here. The stop route is not sent in this
// test; ServiceStopWithoutRequesterStillAnswers sends it, also with no bridge, and expects 202.
TEST_F(TelemetryRoutesTest, WithoutBridgeEveryRouteButStopAnswers503) {
  for (const auto& route : DataRoutes()) {
    const auto reply = Send("GET", route.target);
    EXPECT_EQ(reply.status, 503) << route.target;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << route.target;
    EXPECT_EQ(reply.body, kUnavailable) << route.target;
  }
  // The body is one that verify-process accepts once a bridge is there, so the 503 comes from the
  // absent bridge and not from a refused body.
  const auto verify = Send("POST", "/api/verify-process", R"({"process_name":"a.exe"})");
  EXPECT_EQ(verify.status, 503);
  EXPECT_EQ(verify.body, kUnavailable);
}

TEST_F(TelemetryRoutesTest, PassesTheRetrieversTextOnUnchangedForAnyMethod) {
  // Both return statements must yield std::string for the lambda's return type to be deduced; a
  // bare literal in the fallback would not compile. The fallback text matches no route's answer,
  // so a path missing from the table fails the body check.
  InstallRetrievers([](const std::string& target) {
    for (const auto& route : DataRoutes()) {
      if (route.target == target) return route.answer;
    }
    return std::string("unexpected");
  });
  // The data routes do not look at the method: even DELETE gets the data with 200, unlike the stop
  // route, which answers 405 to anything but POST.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    for (const auto& route : DataRoutes()) {
      const auto reply = Send(method, route.target);
      EXPECT_EQ(reply.status, 200) << method << " " << route.target;
      EXPECT_EQ(reply.Header("content-type"), "application/json") << route.target;
      EXPECT_EQ(reply.body, route.answer) << method << " " << route.target;
    }
  }
}

TEST_F(TelemetryRoutesTest, EmptyTextAnswersTheRoutesOwn500Body) {
  // An empty string is how a retriever reports that it has nothing, and each route turns it into
  // 500 with its own wording. A text that itself describes an error is not empty and goes out with
  // 200.
  InstallRetrievers([](const std::string&) { return std::string(); });
  for (const auto& route : DataRoutes()) {
    const auto reply = Send("GET", route.target);
    EXPECT_EQ(reply.status, 500) << route.target;
    EXPECT_EQ(reply.body, route.empty_body) << route.target;
  }
}

TEST_F(TelemetryRoutesTest, RetrieverExceptionAnswers500WithTheEscapedMessage) {
  // The return type has to be written out: a body that only throws would deduce void, and the
  // retrievers must return a string.
  InstallRetrievers([](const std::string&) -> std::string { throw std::runtime_error("disk \"C:\\\" gone\n"); });
  for (const auto& route : DataRoutes()) {
    const auto reply = Send("GET", route.target);
    EXPECT_EQ(reply.status, 500) << route.target;
    EXPECT_EQ(reply.body, R"({"error":"disk \"C:\\\" gone\n"})") << route.target;
  }
}

TEST_F(TelemetryRoutesTest, ErrorObjectsFromTheBridgeAre200) {
  // Only the sensors retriever is installed: the others answer the bridge's fixed texts.
  bridge_->SetSensorsRetriever([] { return std::string(R"({"error":"Sensors gone"})"); });
  InstallBridge();
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/sensors", R"({"error":"Sensors gone"})"},
      {"/api/processes/cpu?limit=3", R"({"error":"CPU processes retriever not set"})"},
      {"/api/processes/network", R"({"error":"Network processes retriever not set"})"},
      {"/api/telemetry", R"({"error":"Telemetry retriever not set"})"},  // no dataSources: still 200
  };
  // A retriever that was never set yields a non-empty error text, so the route treats it like any
  // other answer. The status alone therefore does not tell a client whether it got data.
  for (const auto& c : cases) {
    const auto reply = Send("GET", c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

// The number follows the text "limit=" wherever that stands in the query, which is why xlimit=3
// counts as 3, and 10 applies when the text is absent. Parsing follows stoi: a sign is accepted
// and reading stops at the first non-digit, so 7abc gives 7. A value outside int fails, while -4
// wraps to 4294967296 - 4 = 4294967292.
TEST_F(TelemetryRoutesTest, ProcessViewReadsItsLimitFromTheQuery) {
  InstallRetrievers([](const std::string&) { return std::string("[]"); });
  struct Case {
    std::string target;
    int status;
    // The 0 in the rows with status 500 is not compared with anything; those rows check that no
    // limit was recorded.
    unsigned int limit;  // seen by the retriever when the status is 200
    std::string body;    // expected when the status is 500
  };
  const Case cases[] = {
      {"/api/processes/cpu", 200, 10, ""},
      {"/api/processes/cpu?limit=25", 200, 25, ""},
      {"/api/processes/cpu?sort=name&limit=5", 200, 5, ""},
      {"/api/processes/cpu?limit=5&sort=name", 200, 5, ""},
      {"/api/processes/cpu?lim", 200, 10, ""},
      {"/api/processes/cpu?top=3", 200, 10, ""},
      {"/api/processes/cpu?xlimit=3", 200, 3, ""},
      {"/api/processes/cpu?limit=7abc", 200, 7, ""},
      {"/api/processes/cpu?limit=%208", 500, 0, R"({"error":"invalid stoi argument"})"},  // not decoded
      {"/api/processes/cpu?limit=+8", 200, 8, ""},
      {"/api/processes/cpu?limit=0", 200, 0, ""},
      {"/api/processes/cpu?limit=-4", 200, 4294967292u, ""},  // the int's 32 bits as a count
      {"/api/processes/cpu?limit=2147483647", 200, 2147483647u, ""},
      {"/api/processes/cpu?limit=", 500, 0, R"({"error":"invalid stoi argument"})"},
      {"/api/processes/cpu?limit=abc", 500, 0, R"({"error":"invalid stoi argument"})"},
      {"/api/processes/cpu?limit=99999999999", 500, 0, R"({"error":"stoi argument out of range"})"},
      {"/api/processes/cpu?limit=-2147483649", 500, 0, R"({"error":"stoi argument out of range"})"},
      {"/api/processes/cpu/extra?limit=4", 200, 4, ""},  // the route matches by prefix
  };
  for (const auto& c : cases) {
    const auto reply = Send("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // Taken for every case, whatever its status, so that a limit left by one request cannot be
    // counted for the next.
    const auto limits = TakeLimits();
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "[]") << c.target;
      // The braces build a list holding the one value; parentheses would ask for that many
      // elements, over four billion in the -4 case. Comparing the whole list also shows that the
      // retriever ran exactly once.
      EXPECT_EQ(limits, std::vector<unsigned int>{c.limit}) << c.target;
    } else {
      EXPECT_EQ(reply.body, c.body) << c.target;
      // A limit that cannot be parsed ends the request before the retriever is asked.
      EXPECT_TRUE(limits.empty()) << c.target;
    }
  }
}

TEST_F(TelemetryRoutesTest, TheLimitReachesEveryProcessView) {
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto record = [&](const std::string& view) {
    // The view is copied because the parameter refers to a temporary string that is gone once the
    // setter call ends. The mutex and the list are captured by reference and belong to the test,
    // so they must outlive the requests.
    return [&, view](unsigned int limit) {
      std::lock_guard lock(mutex);
      seen.push_back(view + "=" + std::to_string(limit));
      return std::string("{}");
    };
  };
  bridge_->SetCpuProcessesRetriever(record("cpu"));
  bridge_->SetMemoryProcessesRetriever(record("memory"));
  bridge_->SetGpuProcessesRetriever(record("gpu"));
  bridge_->SetDiskProcessesRetriever(record("disk"));
  bridge_->SetNetworkProcessesRetriever(record("network"));
  InstallBridge();
  for (const std::string view : {"cpu", "memory", "gpu", "disk", "network"}) {
    EXPECT_EQ(Send("GET", "/api/processes/" + view + "?limit=3").status, 200) << view;
  }
  // Each Send returns with its reply before the next begins, so the entries stand in loop order.
  // The extra parentheses keep the commas of the list from splitting the macro's arguments.
  EXPECT_EQ(seen, (std::vector<std::string>{"cpu=3", "memory=3", "gpu=3", "disk=3", "network=3"}));
}

TEST_F(TelemetryRoutesTest, VerifyProcessChecksItsBodyBeforeAskingTheBridge) {
  std::mutex mutex;
  std::vector<std::string> calls;
  bridge_->SetProcessVerifier([&](const std::string& name, const std::string& path) {
    std::lock_guard lock(mutex);
    // Joining both arguments with a bar shows an absent file_path as an empty string: the body
    // with only a process_name gives "a.exe|".
    calls.push_back(name + "|" + path);
    return std::string(R"({"verified":true})");
  });
  InstallBridge();
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string call;  // empty: the verifier is not called
  };
  // A body that cannot be used at all is told apart from one without a name, and an empty
  // process_name counts as missing. In those rows the verifier must not run.
  const Case cases[] = {
      {"", 400, R"({"error":"Invalid request body"})", ""},
      {R"({"file_path":"/usr/bin/a"})", 400, R"({"error":"Missing process_name"})", ""},
      {R"({"process_name":""})", 400, R"({"error":"Missing process_name"})", ""},
      {R"({"process_name":"a.exe"})", 200, R"({"verified":true})", "a.exe|"},
      {R"({"process_name":"a.exe","file_path":"/opt/a"})", 200, R"({"verified":true})", "a.exe|/opt/a"},
  };
  for (const auto& c : cases) {
    const auto reply = Send("POST", "/api/verify-process", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    std::lock_guard lock(mutex);
    // An empty call stands for no calls at all, not for one call with empty arguments, hence the
    // two differently sized lists. Clearing afterwards lets each case check its own request alone.
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.body;
    calls.clear();
  }
}

TEST_F(TelemetryRoutesTest, VerifyProcessWithoutVerifierAnswersTheBridgesText) {
  // The bridge is installed but has no verifier, which gives 200 with the bridge's error text;
  // with no bridge at all the same request gets 503.
  InstallBridge();
  const auto reply = Send("POST", "/api/verify-process", R"({"process_name":"a.exe"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"error":"Process verifier not set"})");
}

TEST_F(TelemetryRoutesTest, ServiceStopTakesOnlyPostAndStopsAfterTheAnswer) {
  // The counter is shared with the requester because the stop runs after the answer, possibly on
  // another thread; its own share keeps the counter alive however late that is.
  auto stops = std::make_shared<std::atomic<int>>(0);
  server_.SetServiceStopRequester([stops](platform::SteadyTime) { ++*stops; });
  // The lowercase "post" is refused too: the method is compared with its case.
  for (const std::string method : {"GET", "post", "PUT"}) {
    const auto reply = Send(method, "/api/service/stop");
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.Header("content-type"), "text/plain") << method;
    EXPECT_EQ(reply.body, "Method Not Allowed") << method;
  }
  const auto reply = Send("POST", "/api/service/stop");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // The 202 arrives before the stop is carried out, so the count has to be waited for.
  EXPECT_TRUE(Eventually([&] { return stops->load() == 1; }));
  EXPECT_EQ(stops->load(), 1);  // the refused methods stopped nothing
}

TEST_F(TelemetryRoutesTest, ServiceStopWithoutRequesterStillAnswers) {
  // With no requester set, the reply is the same 202 and body, so a client cannot tell from it
  // whether anything will stop.
  const auto reply = Send("POST", "/api/service/stop");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, R"({"ok":true})");
}

// The stop waits its short delay on the runtime's clock, on a thread of the
// runtime's own, so that the answer reaches the browser first; the stop is
// said to have been asked for when the request was taken, not at the end
// of the delay.
TEST(ServiceStopDelayTest, StopsOnlyOnceTheRuntimesClockHasPassedTheDelay) {
  using namespace std::chrono_literals;
  auto runtime = std::make_shared<platform::FakeRuntime>();
  testing::TempFolder ui;
  auto stops = std::make_shared<std::atomic<int>>(0);
  const platform::SteadyTime asked = runtime->SteadyNow();
  // Starts an hour away from the expected value, so the comparison with asked at the end can pass
  // only if the requester stored the time.
  auto requested_at = std::make_shared<std::atomic<platform::SteadyTime>>(asked + 1h);
  {
    HttpServerOptions options;
    options.runtime = runtime;
    // Far longer than the 100 ms this test advances, so the heartbeat stays blocked and remains
    // one of the two waits counted below.
    options.heartbeat_interval = 1h;
    HttpServer server(options);
    server.SetServiceStopRequester([stops, requested_at](platform::SteadyTime at) {
      // The time is stored before the count goes up: the test waits for the count and then reads
      // the time, so the reverse order could let it read the old value.
      requested_at->store(at);
      ++*stops;
    });
    ASSERT_TRUE(server.Start(0, ui.path().string()));
    const int port = server.BoundPort();
    EXPECT_EQ(testing::Exchange(port, testing::BuildRequest("POST", "/api/service/stop", port)).status, 202);

    // The clock may move only once the delay is already waiting; a delay that began after the
    // advance would be measured from the later time.
    ASSERT_TRUE(runtime->AwaitBlockedWaits(2));  // the heartbeat and the stop's delay
    runtime->Advance(99ms);
    EXPECT_EQ(runtime->BlockedWaits(), 2);
    EXPECT_EQ(stops->load(), 0);
    // 99 ms left the stop waiting and this last one releases it, which pins the delay at 100 ms.
    // The time reported must still be the one from before either advance.
    runtime->Advance(1ms);
    EXPECT_TRUE(Eventually([&] { return stops->load() == 1; }));
    EXPECT_EQ(requested_at->load(), asked);
  }
  // The server is destroyed at the end of the block above, while the test's own share keeps the
  // runtime alive to be asked about its threads.
  EXPECT_TRUE(runtime->AwaitAllThreadsEnded());
  const std::vector<std::string> threads = runtime->StartedThreads();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "http-stop"), 1);
}

// The telemetry text is passed on as it is; only the absence of its data
// sources is noted in the log, wherever in a long text the name stands.
TEST_F(TelemetryRoutesTest, TelemetryWithoutDataSourcesIsNotedWhereverTheNameStands) {
  const std::string filler(5000, 'x');
  // The quotes belong to the 13 bytes searched for. With 1019 bytes after it, the name lies 1019
  // to 1032 bytes from the end, so a cut at 1024 would leave its last 5 bytes in one block and the
  // first 8 in the other.
  const std::string name = "\"dataSources\"";
  struct Case {
    std::string text;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"{\"a\":\"" + filler + "\"," + name + ":{}}", false},                  // near the end
      {"{" + name + ":{},\"a\":\"" + filler + "\"}", false},                  // at the very start
      {"{\"data_sources\":{},\"a\":\"" + filler + "\"}", false},           // the other spelling
      // Before, across and after the places where a search from the end
      // in blocks of 1024 bytes could cut it.
      {filler.substr(0, 3000) + name + filler.substr(0, 1019), false},
      {filler.substr(0, 3000) + name + filler.substr(0, 1030), false},
      {filler.substr(0, 3000) + name + filler.substr(0, 1036), false},
      {filler.substr(0, 3000) + name + filler.substr(0, 2050), false},
      {filler.substr(0, 3000) + name + filler.substr(0, 2060), false},
      {filler.substr(0, 3000) + name.substr(0, 12) + filler.substr(0, 1030), true},  // cut short
      {"{\"a\":\"" + filler + "\"}", true},
      {"{\"datasources\":{}}", true},
  };
  std::atomic<std::size_t> next{0};
  bridge_->SetTelemetryRetriever([&] { return cases[next.load()].text; });
  InstallBridge();
  testing::TempFolder logs;
  // Set before the first request so that the notes of this test land in its own folder, and put
  // back before that folder goes out of scope.
  Brenmoor::Logging::SetLogRoot(logs.path());
  std::size_t expected_notes = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    next = i;
    const auto reply = Send("GET", "/api/telemetry");
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.body, cases[i].text) << i;
    if (cases[i].noted) ++expected_notes;
  }
  Brenmoor::Logging::SetLogRoot({});
  const std::string log = testing::ReadFile(logs.path() / "log" / "http_server.log");
  std::size_t notes = 0;
  // Counts every occurrence by resuming one character past the start of the last match. Three of
  // the cases are marked as noted, so three are expected.
  for (std::size_t at = 0; (at = log.find("missing dataSources", at)) != std::string::npos; ++at) ++notes;
  EXPECT_EQ(notes, expected_notes) << log;
}

// The telemetry route sends the shared text of the snapshot as it is; a
// null text is the route's empty answer and a failure its 500.
TEST_F(TelemetryRoutesTest, TelemetryRouteAnswersTheSharedTextUnchanged) {
  struct Case {
    // A function rather than a ready value, so that a case can also return a null pointer or throw
    // while the route is being served.
    std::function<std::shared_ptr<const std::string>()> text;
    int status;
    std::string body;
  };
  // The run of 30000 spaces would not survive parsing and writing the JSON anew, so an equal body
  // shows that the text was sent as it is.
  const std::string big = R"({"topProcesses":[)" + std::string(30000, ' ') + R"(],"dataSources":{"CPU":"LHM"}})";
  const std::vector<Case> cases = {
      {[&big] { return std::make_shared<const std::string>(big); }, 200, big},
      {[] { return std::make_shared<const std::string>(R"({"error":"gRPC server not available"})"); }, 200,
       R"({"error":"gRPC server not available"})"},
      {[] { return std::make_shared<const std::string>(); }, 500, R"({"error":"Failed to get telemetry data"})"},
      {[] { return std::shared_ptr<const std::string>(); }, 500, R"({"error":"Failed to get telemetry data"})"},
      {[]() -> std::shared_ptr<const std::string> { throw std::runtime_error("collector \"gone\""); }, 500,
       R"({"error":"collector \"gone\""})"},
  };
  // The string getter would answer otherwise: the route must not use it.
  bridge_->SetTelemetryRetriever([] { return std::string(R"({"wrong":"getter"})"); });
  std::atomic<std::size_t> next{0};
  // With both getters set, the shared text takes precedence over the string one. The index is
  // atomic because the test changes it between requests while the retriever reads it during them.
  bridge_->SetTelemetryTextRetriever([&] { return cases[next.load()].text(); });
  InstallBridge();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    next = i;
    const auto reply = Send("GET", "/api/telemetry");
    EXPECT_EQ(reply.status, cases[i].status) << i;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << i;
    EXPECT_EQ(reply.Header("content-length"), std::to_string(cases[i].body.size())) << i;
    // Compared inside EXPECT_TRUE so that a failure prints the first 80 bytes and not two bodies
    // of some 30000.
    EXPECT_TRUE(reply.body == cases[i].body) << i << ": " << reply.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace brenmoor::service
