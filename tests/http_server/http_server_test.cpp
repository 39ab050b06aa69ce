// The server over real loopback sockets: static files, the route chain's own
// answers, the request guard, limits, failures and the life cycle.
#include "Bridge/browser/http-server/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "tests/http_server/http_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildRequest;
using testing::ConnectLoopback;
using testing::Exchange;
using testing::HttpReply;
using testing::ReadToEnd;
using testing::SendText;

using testing::Eventually;

HttpServerOptions ShortOptions() {
  HttpServerOptions options;
  options.receive_timeout = 2s;
  options.send_timeout = 2s;
  options.stop_wait = 5s;
  return options;
}

// A copy of the fixture UI folder in a temporary folder, with a secret file
// beside it and a link inside it that points at the secret.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(HttpServerOptions options = ShortOptions()) : server_(options) {}

  void SetUp() override {
    ui_ = temp_.path() / "ui";
    fs::copy(brenmoor::testing::TestDataFolder() / "http_server" / "ui", ui_, fs::copy_options::recursive);
    brenmoor::testing::WriteFile(temp_.path() / "secret.txt", "secret");
    fs::create_symlink(temp_.path() / "secret.txt", ui_ / "link.txt");
  }

  void StartServer() {
    bridge_ = CreateGrpcBridge();
    ASSERT_TRUE(server_.Start(0, ui_.string()));
    server_.SetGrpcBridge(bridge_.get());
    port_ = server_.BoundPort();
    ASSERT_GT(port_, 0);
  }

  HttpReply Get(const std::string& target) { return Exchange(port_, BuildRequest("GET", target, port_)); }

  brenmoor::testing::TempFolder temp_;
  fs::path ui_;
  std::unique_ptr<GrpcBridge> bridge_;
  HttpServer server_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesUiFilesWithFallbacks) {
  StartServer();
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  const std::string index = "<html>index</html>\n";
  const std::string bundle = "console.log('bundle');\n";
  const Case cases[] = {
      {"/", 200, "text/html", index},
      {"/index.html", 200, "text/html", index},
      {"/settings", 200, "text/html", index},                  // a page of the single-page application
      {"/api/unknown", 200, "text/html", index},
      {"/api/alerts/17", 200, "text/html", index},
      {"/index.html?x=1", 200, "text/html", index},
      {"/missing.png", 404, "text/plain", "Not Found"},
      {"/assets/index-1a2b3c.js", 200, "application/javascript", bundle},  // stale hash
      {"/assets/index-9f8e7d.js", 200, "application/javascript", bundle},
      {"/assets/logo.png", 404, "text/plain", "Not Found"},   // no '-' in the stem
      {"/assets/other-1a2b.js", 404, "text/plain", "Not Found"},
      {"/index.css", 200, "text/css", "body{margin:0}\n"},      // from assets
      {"/brenmoor-icon.png", 200, "image/x-icon", "ICO"},
      {"/brenmoor-logo.png", 200, "image/png", "PNG"},
      {"/data/app.JSON", 200, "application/json", "{\"a\":1}\n"},
      {"/docs%2Freadme.txt", 200, "application/octet-stream", "readme\n"},
      {"/archive.tar.gz", 200, "application/octet-stream", "TGZ"},
      {"/empty.css", 200, "text/css", ""},
      {"/first-run", 200, "text/html", "<html>first run file</html>\n"},
      // A folder is not a file.
      {"/assets", 404, "text/plain", "Not Found"},
      {"/docs/", 404, "text/plain", "Not Found"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.Header("content-type"), c.type) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_EQ(reply.Header("content-length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(reply.Header("connection"), "close") << c.target;
  }
}

TEST_F(ServerTest, NeverServesAFileOutsideTheUiFolder) {
  StartServer();
  const std::string targets[] = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
      "/%2e%2e/secret.txt",
      "/assets/..%2f..%2fsecret.txt",
      "/link.txt",               // a link inside that points outside
      "/index.html%5c..%5cx",    // a backslash
      "/index.html%00.png",      // a NUL byte
      "/..",
  };
  for (const auto& target : targets) {
    const HttpReply reply = Get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "Not Found") << target;
  }
}

TEST_F(ServerTest, AnswersPreflightForAnyPath) {
  StartServer();
  for (const std::string target : {"/api/sensors", "/nowhere/at/all"}) {
    const HttpReply reply = Exchange(port_, BuildRequest("OPTIONS", target, port_));
    EXPECT_EQ(reply.raw,
              "HTTP/1.1 204 No Content\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Access-Control-Max-Age: 86400\r\n"
              "Content-Length: 0\r\n\r\n")
        << target;
  }
}

TEST_F(ServerTest, AnswersWithTheChainsOwnReplies) {
  StartServer();
  struct Case {
    std::string method;
    std::string target;
    std::string status_line;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"PUT", "/api/config", "HTTP/1.1 405 Method Not Allowed", "application/json", R"({"error":"Method Not Allowed"})"},
      {"GET", "/api/update/apply", "HTTP/1.1 405 Method Not Allowed", "application/json",
       R"({"error":"Method Not Allowed"})"},
      {"GET", "/api/set-view", "HTTP/1.1 405 Method Not Allowed", "text/plain", "Method Not Allowed"},
      {"DELETE", "/api/alerts/17/acknowledge", "HTTP/1.1 405 Method Not Allowed", "text/plain", "Method Not Allowed"},
      {"POST", "/anything", "HTTP/1.1 405 Method Not Allowed", "text/plain", "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Exchange(port_, BuildRequest(c.method, c.target, port_));
    EXPECT_EQ(reply.status_line, c.status_line) << c.method << " " << c.target;
    EXPECT_EQ(reply.Header("content-type"), c.type) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(reply.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.Header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  }
}

TEST_F(ServerTest, ClosedFirstRunGateAnswersForTheRoutesBehindIt) {
  server_.SetIdentityReader([] { return IdentityState::NotSet; });
  StartServer();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/inventory", 403, R"({"error":"first_run_required","redirect":"/first-run"})"},
      {"POST", "/anything", 403, R"({"error":"first_run_required"})"},
      {"PUT", "/first-run", 405, R"({"error":"Method Not Allowed"})"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Exchange(port_, BuildRequest(c.method, c.target, port_));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  const HttpReply page = Exchange(port_, BuildRequest("GET", "/index.html", port_));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Brenmoor - Setup</title>"), std::string::npos);
}

TEST_F(ServerTest, RefusesRequestsNotAddressedToThisServer) {
  StartServer();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const auto raw = [&](const std::string& method, const std::string& headers) {
    return method + " /index.html HTTP/1.1\r\n" + headers + "\r\n";
  };
  const Case cases[] = {
      {"no Host", raw("GET", ""), 400},
      {"empty Host", raw("GET", "Host: \r\n"), 400},
      {"rebound name", raw("GET", "Host: attacker.example:" + port + "\r\n"), 403},
      {"other port", raw("GET", "Host: 127.0.0.1:1\r\n"), 403},
      {"no port", raw("GET", "Host: 127.0.0.1\r\n"), 403},
      {"localhost", raw("GET", "Host: localhost:" + port + "\r\n"), 200},
      // A proxy or cache between may go by the other one.
      {"own Host, then a foreign one", raw("GET", "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n"), 400},
      {"foreign Host, then our own", raw("GET", "Host: evil.example\r\nhost: 127.0.0.1:" + port + "\r\n"), 400},
      {"our own Host twice", raw("GET", "Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n"), 400},
      {"loopback", raw("GET", "Host: 127.0.0.1:" + port + "\r\n"), 200},
      {"foreign origin on POST", raw("POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n"), 403},
      {"foreign origin on PUT", raw("PUT", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n"), 403},
      {"foreign origin on DELETE", raw("DELETE", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n"), 403},
      {"https origin", raw("POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://localhost:" + port + "\r\n"), 403},
      {"own origin on POST", raw("POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n"),
       405},
      {"POST without origin", raw("POST", "Host: 127.0.0.1:" + port + "\r\n"), 405},
      {"foreign origin on GET", raw("GET", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n"), 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(port_, c.request).status, c.status) << c.name;
}

TEST_F(ServerTest, HandlerSeesTheWholeBodySentInSeveralWrites) {
  HttpRequest seen;
  server_.SetRouteHandler(RouteId::ApiConfigPost, [&seen](const auto& client, const HttpRequest& request) {
    seen = request;
    HttpServer::SendResponse(*client, 200, "application/json", "{}");
  });
  StartServer();
  const std::string body = R"({"TEMP_UNIT":"f","LANGUAGE":"el"})";
  const std::string request = BuildRequest("POST", "/api/config?x=1", port_, "Content-Type: application/json\r\n", body);
  const int fd = ConnectLoopback(port_);
  SendText(fd, request.substr(0, 20));
  SendText(fd, request.substr(20, request.size() - 25));
  SendText(fd, request.substr(request.size() - 5));
  EXPECT_EQ(testing::ParseReply(ReadToEnd(fd)).status, 200);
  ::close(fd);
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.raw, request);
  EXPECT_EQ(seen.target, "/api/config?x=1");
  EXPECT_EQ(seen.path, "/api/config");
  EXPECT_EQ(seen.peer_address, "127.0.0.1");
}

TEST_F(ServerTest, AnExceptionFromAHandlerIsAnswered500AndTheServerGoesOn) {
  server_.SetRouteHandler(RouteId::ApiTelemetry, [](const auto&, const HttpRequest&) {
    throw std::runtime_error("collector said \"no\"\nat line 2");
  });
  server_.SetRouteHandler(RouteId::ApiSensors, [](const auto&, const HttpRequest&) { throw 42; });
  StartServer();

  const HttpReply escaped = Get("/api/telemetry");
  EXPECT_EQ(escaped.status, 500);
  EXPECT_EQ(escaped.body, R"({"error":"collector said \"no\"\nat line 2"})");
  const HttpReply unknown = Get("/api/sensors");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, R"({"error":"Internal Server Error"})");
  EXPECT_EQ(Get("/").status, 200);
}

TEST_F(ServerTest, StartFailsOnABusyPortAndCanBeRetried) {
  StartServer();
  HttpServer second(ShortOptions());
  EXPECT_FALSE(second.Start(port_, ui_.string()));
  EXPECT_EQ(second.BoundPort(), 0);
  ASSERT_TRUE(second.Start(0, ui_.string()));
  EXPECT_NE(second.BoundPort(), port_);
  const int second_port = second.BoundPort();
  EXPECT_EQ(Exchange(second_port, BuildRequest("GET", "/", second_port)).status, 200);
  second.Stop();
  second.Stop();
}

TEST(HttpServerLifecycleTest, StopsWithoutHavingStarted) {
  HttpServer server;
  server.Stop();
  server.BroadcastTelemetry("{}");
  server.BroadcastEvent("alerts", "{}");
  EXPECT_EQ(server.BoundPort(), 0);
}

class LimitedServerTest : public ServerTest {
 protected:
  // A receive time-out far above any pause a busy machine puts between a
  // test's connect and its request.
  static HttpServerOptions Limits(std::chrono::milliseconds receive_timeout = 30s) {
    HttpServerOptions options = ShortOptions();
    options.max_request_bytes = 4096;
    options.receive_timeout = receive_timeout;
    options.max_requests_in_flight = 1;
    // Silent connections are taken at once, for their time-out to be seen.
    options.defer_accept_seconds = 0;
    return options;
  }
  explicit LimitedServerTest(std::chrono::milliseconds receive_timeout = 30s)
      : ServerTest(Limits(receive_timeout)) {}

  std::atomic<bool> release_{false};
};

// A short receive time-out, for a silent connection's end to be seen soon.
class SilentConnectionTest : public LimitedServerTest {
 protected:
  SilentConnectionTest() : LimitedServerTest(100ms) {}
};

TEST_F(LimitedServerTest, AnswersOversizedRequests413) {
  StartServer();
  const std::string headers = "Content-Length: 5000\r\n";
  EXPECT_EQ(Exchange(port_, BuildRequest("POST", "/api/config", port_, headers)).status, 413);
  const std::string huge_header = "X-Filler: " + std::string(5000, 'a') + "\r\n";
  const HttpReply reply = Exchange(port_, BuildRequest("GET", "/", port_, huge_header));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"Request too large"})");
}

TEST_F(SilentConnectionTest, ClosesAConnectionThatSendsNothing) {
  StartServer();
  const int fd = ConnectLoopback(port_);
  // The server gives up after its receive time-out and closes without an answer.
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return server_.RequestsInFlight() == 0; }));
}

TEST_F(LimitedServerTest, AnswersBusyBeyondTheRequestsInFlight) {
  server_.SetRouteHandler(RouteId::ApiCheStatus, [this](const auto& client, const HttpRequest&) {
    // Held open until the test has seen the second connection refused.
    while (!release_.load()) std::this_thread::sleep_for(1ms);
    HttpServer::SendResponse(*client, 200, "application/json", "{}");
  });
  StartServer();
  const int holder = ConnectLoopback(port_);
  SendText(holder, BuildRequest("GET", "/api/che/status", port_));
  ASSERT_TRUE(Eventually([&] { return server_.RequestsInFlight() == 1; }));

  const int refused = ConnectLoopback(port_);
  const HttpReply busy = testing::ParseReply(ReadToEnd(refused));
  ::close(refused);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"Server busy"})");

  release_.store(true);
  EXPECT_EQ(testing::ParseReply(ReadToEnd(holder)).status, 200);
  ::close(holder);
  ASSERT_TRUE(Eventually([&] { return server_.RequestsInFlight() == 0; }));

  // An open event stream, once answered, leaves room for other requests.
  const int stream = ConnectLoopback(port_);
  SendText(stream, BuildRequest("GET", "/api/stream", port_));
  std::string pending;
  testing::ReadUntil(stream, "connected", pending);
  ASSERT_TRUE(Eventually([&] { return server_.RequestsInFlight() == 0; }));
  EXPECT_EQ(Get("/").status, 200);
  ::close(stream);
}

TEST_F(ServerTest, StopWaitsForConnectionsStillBeingRead) {
  StartServer();
  const int fd = ConnectLoopback(port_);
  SendText(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:");
  ASSERT_TRUE(Eventually([&] { return server_.RequestsInFlight() == 1; }));
  server_.Stop();
  EXPECT_EQ(server_.RequestsInFlight(), 0u);
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
}

// Stop gives up on a handler that is still busy after its wait, but the
// handler then returns into the server: destroying the server must wait for
// it, or the connection thread works on freed memory.
TEST(HttpServerLifecycleTest, DestroyingWaitsForAHandlerStillBusyAfterStop) {
  brenmoor::testing::TempFolder temp;
  HttpServerOptions options = ShortOptions();
  options.stop_wait = 50ms;
  auto server = std::make_unique<HttpServer>(options);
  std::atomic<bool> entered{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> handler_done{false};
  server->SetRouteHandler(RouteId::Health, [&](const auto& client, const HttpRequest&) {
    entered.store(true);
    while (!destroying.load()) std::this_thread::sleep_for(1ms);
    // Outlasts the stop's wait by far.
    std::this_thread::sleep_for(300ms);
    HttpServer::SendResponse(*client, 200, "text/plain", "ok");
    handler_done.store(true);
  });
  ASSERT_TRUE(server->Start(0, temp.path().string()));
  const int port = server->BoundPort();
  const int fd = ConnectLoopback(port);
  SendText(fd, BuildRequest("GET", "/health", port));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  destroying.store(true);
  server.reset();
  EXPECT_TRUE(handler_done.load());
  ::close(fd);
}

}  // namespace
}  // namespace brenmoor::service
