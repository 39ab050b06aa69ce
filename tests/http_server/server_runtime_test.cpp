// The server on a fake runtime: every thread it runs is one the runtime
// started, and every wait it makes (heartbeat, receive deadline) follows the
// runtime's clock, so the test moves time instead of sleeping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/http_server/http_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::UnorderedElementsAre;
using testing::BuildRequest;
using testing::ConnectLoopback;
using testing::Eventually;
using testing::Exchange;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::SendText;

// The threads of this process as the kernel lists them: id -> name.
std::map<std::string, std::string> ProcessThreads() {
  std::map<std::string, std::string> threads;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name = brenmoor::testing::ReadFile(entry.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    threads[entry.path().filename().string()] = name;
  }
  return threads;
}

class ServerRuntimeTest : public ::testing::Test {
 protected:
  HttpServerOptions FakeOptions() {
    HttpServerOptions options;
    options.runtime = runtime_;
    options.receive_timeout = 10s;
    options.send_timeout = 2s;
    options.heartbeat_interval = 30s;
    options.stop_wait = 5s;
    // These tests hold silent and slow connections in the server itself.
    options.defer_accept_seconds = 0;
    return options;
  }

  // Each health request signals `entered`, then is held in its handler
  // until `released`, so that its thread and its place are there to be seen.
  static void HoldHealthRequests(HttpServer& server, std::promise<void>& entered, std::shared_future<void> released) {
    server.SetRouteHandler(RouteId::Health, [&entered, released](const auto& client, const HttpRequest&) {
      entered.set_value();
      released.wait();
      HttpServer::SendResponse(*client, 200, "text/plain", "ok");
    });
  }

  void Start(HttpServer& server) {
    ASSERT_TRUE(server.Start(0, temp_.path().string()));
    port_ = server.BoundPort();
  }

  // Declared first: it outlives the servers, whose threads it counts.
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  brenmoor::testing::TempFolder temp_;
  int port_ = 0;
};

TEST_F(ServerRuntimeTest, EveryThreadComesFromTheRuntimeWithItsNameAndEndsWithStop) {
  const auto before = ProcessThreads();
  HttpServer server(FakeOptions());
  std::promise<void> entered;
  std::promise<void> release;
  HoldHealthRequests(server, entered, release.get_future().share());
  Start(server);

  // One connection held inside its handler, so that its thread is there to be seen.
  const int fd = ConnectLoopback(port_);
  SendText(fd, BuildRequest("GET", "/health", port_));
  entered.get_future().wait();

  // A thread names itself as it begins, so one the pool has just started
  // may be listed for a moment under the program's name.
  const auto is_server_thread = [](const std::string& name) {
    return name == "http-accept" || name == "http-heartbeat" || name == "http-sse" || name == "http-conn";
  };
  std::map<std::string, std::string> during;
  Eventually([&] {
    during = ProcessThreads();
    for (const auto& [id, name] : during) {
      if (before.count(id) == 0 && !is_server_thread(name)) return false;
    }
    return true;
  });
  int added = 0;
  for (const auto& [id, name] : during) {
    if (before.count(id) != 0) continue;
    ++added;
    EXPECT_THAT(name, AnyOf(Eq("http-accept"), Eq("http-heartbeat"), Eq("http-sse"), Eq("http-conn"))) << id;
  }
  EXPECT_LE(added, runtime_->RunningThreads());
  EXPECT_THAT(runtime_->StartedThreads(),
              UnorderedElementsAre("http-accept", "http-heartbeat", "http-sse", "http-conn"));

  release.set_value();
  EXPECT_EQ(testing::ParseReply(ReadToEnd(fd)).status, 200);
  ::close(fd);
  server.Stop();
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
  EXPECT_TRUE(Eventually([&] { return ProcessThreads().size() <= before.size(); }));
  EXPECT_THAT(runtime_->Escapes(), ::testing::IsEmpty());
}

// The service's stop has saves to make after the web server's: a request
// still being answered is waited for only until the time the stop gives,
// not for the server's own 5 s.
TEST_F(ServerRuntimeTest, StopWaitsForRequestsInProgressOnlyUntilTheTimeItIsGiven) {
  HttpServer server(FakeOptions());
  std::promise<void> entered;
  std::promise<void> release;
  HoldHealthRequests(server, entered, release.get_future().share());
  Start(server);
  const int fd = ConnectLoopback(port_);
  SendText(fd, BuildRequest("GET", "/health", port_));
  entered.get_future().wait();

  const platform::SteadyTime until = runtime_->SteadyNow() + 1s;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.Stop(until);
    stopped.store(true);
  });
  runtime_->Advance(999ms);
  EXPECT_FALSE(stopped.load());
  runtime_->Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
  EXPECT_EQ(server.RequestsInFlight(), 1u) << "the request was still being answered";
  release.set_value();
  stopper.join();
  ::close(fd);
}

TEST_F(ServerRuntimeTest, HeartbeatComesWhenTheRuntimesClockHasMovedOn) {
  HttpServer server(FakeOptions());
  Start(server);
  const int fd = ConnectLoopback(port_);
  SendText(fd, BuildRequest("GET", "/api/stream", port_));
  std::string pending;
  ReadUntil(fd, "connected", pending);
  ASSERT_TRUE(Eventually([&] { return server.StreamClientCount() == 1; }));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));  // the heartbeat thread, parked

  runtime_->Advance(30s);
  pending.clear();
  ReadUntil(fd, ": heartbeat\n\n", pending);
  EXPECT_EQ(pending.substr(pending.size() - 13), ": heartbeat\n\n");
  ::close(fd);
}

TEST_F(ServerRuntimeTest, RequestThatNeverEndsIsDroppedOnTheRuntimesDeadline) {
  HttpServer server(FakeOptions());
  Start(server);
  const int fd = ConnectLoopback(port_);
  SendText(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:");
  ASSERT_TRUE(Eventually([&] { return server.RequestsInFlight() == 1; }));

  // However long in real time, the connection stays until the runtime's clock passes its deadline.
  EXPECT_TRUE(Eventually([&] {
    runtime_->Advance(1s);
    return server.RequestsInFlight() == 0;
  }));
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
}

// Slow clients, read as their bytes come ------------------------------------

// Each sends part of a request head and then nothing more.
std::vector<int> OpenSlowClients(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(ConnectLoopback(port));
    SendText(fds.back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:");
  }
  return fds;
}

TEST_F(ServerRuntimeTest, SlowClientsHoldNoThreadAndNoRequestPlace) {
  HttpServerOptions options = FakeOptions();
  options.max_requests_in_flight = 2;
  options.max_worker_threads = 2;
  HttpServer server(options);
  Start(server);
  // Far more slow clients than request places and workers.
  std::vector<int> slow = OpenSlowClients(port_, 200);
  ASSERT_TRUE(Eventually([&] { return server.RequestsInFlight() == slow.size(); }));

  // An answered request gives its place back just after its answer is
  // written: each request waits for the one before to have let go.
  const auto only_slow_clients_held = [&] { return server.RequestsInFlight() == slow.size(); };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually(only_slow_clients_held));
    const testing::HttpReply reply = testing::Exchange(port_, BuildRequest("GET", "/health", port_));
    EXPECT_EQ(reply.status, 200);
  }
  // The workers answered the complete requests; none waits on a slow client.
  const auto started = runtime_->StartedThreads();
  EXPECT_LE(std::count(started.begin(), started.end(), "http-conn"), 2);

  // A slow client that finishes its request is answered like any other.
  ASSERT_TRUE(Eventually(only_slow_clients_held));
  SendText(slow.front(), std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(testing::ParseReply(ReadToEnd(slow.front())).status, 200);
  for (const int fd : slow) ::close(fd);
}

TEST_F(ServerRuntimeTest, ArrivingConnectionsBeyondTheLimitCloseTheOldestFirst) {
  HttpServerOptions options = FakeOptions();
  options.max_connections_arriving = 3;
  HttpServer server(options);
  Start(server);
  std::vector<int> slow = OpenSlowClients(port_, 3);
  ASSERT_TRUE(Eventually([&] { return server.RequestsInFlight() == 3; }));
  // The fourth takes the place of the first, which is closed unanswered.
  slow.push_back(ConnectLoopback(port_));
  EXPECT_EQ(ReadToEnd(slow.front()), "");
  ASSERT_TRUE(Eventually([&] { return server.RequestsInFlight() == 3; }));
  SendText(slow.back(), BuildRequest("GET", "/health", port_));
  EXPECT_EQ(testing::ParseReply(ReadToEnd(slow.back())).status, 200);
  for (const int fd : slow) ::close(fd);
}

TEST_F(ServerRuntimeTest, SilentConnectionsWaitInTheKernelUntilTheirRequestBegins) {
  HttpServerOptions options = FakeOptions();
  options.defer_accept_seconds = 5;
  HttpServer server(options);
  Start(server);
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(ConnectLoopback(port_));
  EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/health", port_)).status, 200);
  // Answering that one took the server past the silent ones: none was taken.
  EXPECT_EQ(server.RequestsInFlight(), 0u);

  SendText(silent.front(), BuildRequest("GET", "/health", port_));
  EXPECT_EQ(testing::ParseReply(ReadToEnd(silent.front())).status, 200);
  for (const int fd : silent) ::close(fd);
}

TEST_F(ServerRuntimeTest, StopWakesTheAcceptThreadAndClosesArrivingConnections) {
  HttpServer server(FakeOptions());
  Start(server);
  const std::vector<int> slow = OpenSlowClients(port_, 5);
  ASSERT_TRUE(Eventually([&] { return server.RequestsInFlight() == 5; }));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));  // the heartbeat, parked

  // Nothing in the accept thread waits on the runtime's clock: the stop
  // event alone ends its sleep, without the clock moving.
  const auto before = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(server.RequestsInFlight(), 0u);
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
  for (const int fd : slow) {
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
  }
}

}  // namespace
}  // namespace brenmoor::service
