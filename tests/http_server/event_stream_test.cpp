// The two event streams: opening, replay, pushes, heartbeat and dropping
// clients that went away or stopped reading.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/sse_message.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/http_server/http_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

using namespace std::chrono_literals;
using testing::BuildRequest;
using testing::ConnectLoopback;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::SendText;

const std::string kOpening = std::string(kEventStreamHead) + "retry: 3000\n\n" + "data: {\"type\":\"connected\"}\n\n";

using testing::Eventually;

class EventStreamTest : public ::testing::Test {
 protected:
  void StartServer(std::chrono::milliseconds heartbeat = 1h, std::chrono::milliseconds send_timeout = 2s,
                   std::size_t max_stream_clients = 64, std::shared_ptr<platform::Runtime> runtime = nullptr) {
    HttpServerOptions options;
    if (runtime) options.runtime = std::move(runtime);
    options.heartbeat_interval = heartbeat;
    options.send_timeout = send_timeout;
    options.receive_timeout = 2s;
    options.max_stream_clients = max_stream_clients;
    if (tune_) tune_(options);
    server_ = std::make_unique<HttpServer>(options);
    // What the update-events route does once it exists: write the opening, then hand the socket over.
    server_->SetRouteHandler(RouteId::ApiUpdateEvents, [this](const auto& client, const HttpRequest&) {
      client->SendAll(std::string(kEventStreamHead));
      server_->AddUpdateEventClient(client);
    });
    ASSERT_TRUE(server_->Start(0, (brenmoor::testing::TestDataFolder() / "http_server" / "ui").string()));
    port_ = server_->BoundPort();
  }

  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    if (server_) server_->Stop();
  }

  int Open(const std::string& target, int receive_buffer_bytes = 0) {
    const int fd = ConnectLoopback(port_, receive_buffer_bytes);
    fds_.push_back(fd);
    SendText(fd, BuildRequest("GET", target, port_));
    return fd;
  }

  // An /api/stream client whose opening has been read and which is registered.
  int OpenTelemetryStream(std::string& pending, int receive_buffer_bytes = 0) {
    const std::size_t before = server_->StreamClientCount();
    const int fd = Open("/api/stream", receive_buffer_bytes);
    ReadUntil(fd, kOpening, pending);
    EXPECT_EQ(pending.substr(0, kOpening.size()), kOpening);
    pending.erase(0, kOpening.size());
    EXPECT_TRUE(Eventually([&] { return server_->StreamClientCount() == before + 1; }));
    return fd;
  }

  int OpenUpdateStream(std::string& pending) {
    const int fd = Open("/api/update/events");
    ReadUntil(fd, std::string(kEventStreamHead), pending);
    pending.erase(0, kEventStreamHead.size());
    EXPECT_TRUE(Eventually([&] { return server_->UpdateClientCount() == 1; }));
    return fd;
  }

  // The local account a connection's peer runs as, told by the client's
  // port: every connection of a test comes from the test's own account, so
  // a test that plays several accounts names them this way.
  void PlayAccounts() {
    tune_ = [this](HttpServerOptions& options) {
      options.peer_account = [this](int fd) -> std::optional<uid_t> {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
        std::lock_guard lock(accounts_mutex_);
        const auto found = accounts_.find(ntohs(peer.sin_port));
        if (found == accounts_.end()) return std::nullopt;
        return found->second;
      };
    };
  }

  // Opens `target` as `account`.
  int OpenAs(uid_t account, const std::string& target) {
    const int fd = ConnectLoopback(port_);
    fds_.push_back(fd);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    {
      std::lock_guard lock(accounts_mutex_);
      accounts_[ntohs(local.sin_port)] = account;
    }
    SendText(fd, BuildRequest("GET", target, port_));
    return fd;
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::vector<int> fds_;
  std::function<void(HttpServerOptions&)> tune_;
  std::mutex accounts_mutex_;
  std::map<std::uint16_t, uid_t> accounts_;
};

// Bytes the kernel may hold for one connection on the way out: its send
// buffer can grow to the largest tcp_wmem allows (the peer's receive buffer
// is set small by the tests that stall).
std::size_t LargestKernelSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t initial = 0;
  std::size_t largest = 4 * 1024 * 1024;
  in >> least >> initial >> largest;
  return largest;
}

TEST_F(EventStreamTest, NewClientGetsOpeningThenTheLatestSnapshotThenPushes) {
  StartServer();
  // Pushed while no one listens: only the newest is kept.
  server_->BroadcastTelemetry(R"({"n":1})");
  server_->BroadcastTelemetry(R"({"n":2})");

  std::string pending;
  const int fd = OpenTelemetryStream(pending);
  ReadUntil(fd, "data: {\"n\":2}\n\n", pending);
  EXPECT_EQ(pending, "data: {\"n\":2}\n\n");
  pending.clear();

  server_->BroadcastTelemetry(R"({"n":3})");
  server_->Broadcast(R"({"type":"reload"})");
  ReadUntil(fd, "reload\"}\n\n", pending);
  EXPECT_EQ(pending, "data: {\"n\":3}\n\ndata: {\"type\":\"reload\"}\n\n");
}

TEST_F(EventStreamTest, ClientBeforeTheFirstPushGetsNoSnapshotUntilThePush) {
  StartServer();
  std::string pending;
  const int fd = OpenTelemetryStream(pending);
  EXPECT_EQ(pending, "");
  server_->BroadcastTelemetry(R"({"n":1})");
  ReadUntil(fd, "\n\n", pending);
  EXPECT_EQ(pending, "data: {\"n\":1}\n\n");
}

TEST_F(EventStreamTest, EventsReachUpdateClientsNamedAndPlainButNotTheTelemetryStream) {
  StartServer();
  std::string updates;
  const int update_fd = OpenUpdateStream(updates);
  std::string telemetry;
  const int telemetry_fd = OpenTelemetryStream(telemetry);

  server_->BroadcastEvent("alerts", "{}");
  server_->BroadcastTelemetry(R"({"n":1})");
  ReadUntil(update_fd, "data: {}\n\ndata: {}\n\n", updates);
  EXPECT_EQ(updates, "event: alerts\ndata: {}\n\ndata: {}\n\n");
  ReadUntil(telemetry_fd, "\n\n", telemetry);
  EXPECT_EQ(telemetry, "data: {\"n\":1}\n\n");
}

TEST_F(EventStreamTest, HeartbeatReachesBothStreams) {
  StartServer(5ms);
  std::string telemetry;
  const int telemetry_fd = OpenTelemetryStream(telemetry);
  std::string updates;
  const int update_fd = OpenUpdateStream(updates);
  ReadUntil(telemetry_fd, ": heartbeat\n\n", telemetry);
  ReadUntil(update_fd, ": heartbeat\n\n", updates);
  EXPECT_EQ(telemetry.substr(0, 13), ": heartbeat\n\n");
  EXPECT_EQ(updates.substr(0, 13), ": heartbeat\n\n");
}

TEST_F(EventStreamTest, ClientThatWentAwayIsDropped) {
  StartServer();
  std::string pending;
  const int fd = OpenTelemetryStream(pending);
  ::close(fd);
  fds_.clear();
  // The first write after the peer closed may still succeed; a later one fails.
  EXPECT_TRUE(Eventually([&] {
    server_->BroadcastTelemetry(R"({"n":1})");
    return server_->StreamClientCount() == 0;
  }));
}

TEST_F(EventStreamTest, StalledClientIsDroppedAndTheOthersKeepReceiving) {
  // The pushes below come as fast as they can, far faster than a page's one
  // a second: the reader's queue has room for what it has yet to take.
  tune_ = [](HttpServerOptions& options) {
    options.stream_queue.max_queued_bytes = 16 * 1024 * 1024;
    options.stream_queue.max_queued_messages = 1 << 20;
  };
  StartServer(1h, 50ms);
  std::string stalled_pending;
  OpenTelemetryStream(stalled_pending, 4096);  // never read again, with a small receive window
  std::string pending;
  const int reader = OpenTelemetryStream(pending);
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    char buffer[65536];
    while (reading.load() && ::recv(reader, buffer, sizeof(buffer), 0) > 0) {
    }
  });

  const std::string big = "{\"fill\":\"" + std::string(1 << 16, 'x') + "\"}";
  const bool dropped = Eventually([&] {
    server_->BroadcastTelemetry(big);
    return server_->StreamClientCount() == 1;
  });
  reading.store(false);
  ::shutdown(reader, SHUT_RD);
  drain.join();
  EXPECT_TRUE(dropped);
}

// 64 clients that never read hold no push: the server's clock never moves
// here, so a push that waited for a stalled socket would never return. A
// client that reads gets every message; the stalled ones, once their queues
// are full, lose messages and are then disconnected.
TEST_F(EventStreamTest, StalledClientsHoldNoPushAndAreDisconnectedOnceFarBehind) {
  tune_ = [](HttpServerOptions& options) { options.max_stream_clients_per_account = 65; };
  StartServer(1h, 2s, 65, std::make_shared<platform::FakeRuntime>());
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) {
    std::string opening;
    stalled.push_back(OpenTelemetryStream(opening, 4096));  // never read again
  }
  std::string pending;
  const int reader = OpenTelemetryStream(pending);

  // 64 KiB each: past the 256 KiB of a queue after 4 pushes, and three
  // lost messages later a stalled client is gone. Before the queue, the
  // kernel's buffers take what they can.
  const std::string fill(1 << 16, 'x');
  const int most_rounds = 4 + 3 + static_cast<int>(LargestKernelSendBuffer() / fill.size()) + 1;
  int round = 0;
  for (; round < 400 && server_->StreamClientCount() > 1; ++round) {
    const std::string marker = "\"round\":" + std::to_string(round) + "}";
    server_->BroadcastTelemetry("{\"fill\":\"" + fill + "\"," + marker);
    ReadUntil(reader, marker + "\n\n", pending);
    ASSERT_NE(pending.find(marker), std::string::npos) << "round " << round;
    pending.clear();
  }
  EXPECT_EQ(server_->StreamClientCount(), 1u);
  EXPECT_GT(round, 4);  // none was dropped before its queue was full
  EXPECT_LE(round, most_rounds);  // and none was kept long after
  // The reader is still served.
  server_->BroadcastTelemetry(R"({"n":"last"})");
  ReadUntil(reader, "\"last\"}\n\n", pending);
  EXPECT_EQ(pending, "data: {\"n\":\"last\"}\n\n");
}

// A snapshot of a quiet view is about a kilobyte: a client that stops
// reading is dropped once 16 of them wait behind what the kernel holds, and
// 3 more are lost; not after 16 MiB of them.
TEST(SseClientsTest, AStalledClientOfSmallMessagesIsDroppedOnceSixteenWait) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int buffer = 4096;
  ASSERT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  int kernel_bytes = 0;
  socklen_t length = sizeof kernel_bytes;
  ASSERT_EQ(::getsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &kernel_bytes, &length), 0);
  SseClients clients;
  auto runtime = std::make_shared<platform::FakeRuntime>();
  ASSERT_TRUE(clients.Add(std::make_shared<ClientSocket>(ends[0], 2s, runtime)));

  const std::string message = FormatDataMessage("{\"fill\":\"" + std::string(1000, 'x') + "\"}");
  // Pushes the kernel takes, then 16 queued, then 3 lost: the 3rd lost one drops it.
  const int most_pushes = kernel_bytes / static_cast<int>(message.size()) + 1 + 16 + 3;
  int pushes = 0;
  while (clients.Count() == 1 && pushes < 10000) {
    clients.SendToAll(message);
    clients.Flush();
    ++pushes;
  }
  EXPECT_EQ(clients.Count(), 0u);
  EXPECT_GE(pushes, 16 + 3);
  EXPECT_LE(pushes, most_pushes);
  ::close(ends[1]);
}

// On loopback the kernel starts a connection with a send buffer of
// megabytes; a stream keeps its own small one, so that what a client that
// stopped reading is owed piles up in the stream's queue, where it counts.
TEST(SseClientsTest, AStreamSocketKeepsASmallSendBuffer) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ClientSocket client(ends[0], 2s);
  client.PrepareForStreaming();
  int bytes = 0;
  socklen_t length = sizeof bytes;
  ASSERT_EQ(::getsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bytes, &length), 0);
  EXPECT_EQ(bytes, 2 * 32 * 1024);  // what was asked, doubled by the kernel for its bookkeeping
  ::close(ends[1]);
}

TEST_F(EventStreamTest, ConcurrentSendersNeverInterleaveTheirMessages) {
  // Room for every message of the burst: none is lost while the test reads.
  tune_ = [](HttpServerOptions& options) {
    options.stream_queue.max_queued_bytes = 16 * 1024 * 1024;
    options.stream_queue.max_queued_messages = 1 << 20;
  };
  StartServer(1ms);
  std::string pending;
  const int fd = OpenTelemetryStream(pending);
  constexpr int kRounds = 20;
  const std::string a = std::string(200000, 'a');
  const std::string b = std::string(200000, 'b');

  std::thread telemetry([&] {
    for (int i = 0; i < kRounds; ++i) server_->BroadcastTelemetry(a);
  });
  std::thread control([&] {
    for (int i = 0; i < kRounds; ++i) server_->Broadcast(b);
  });

  int count_a = 0;
  int count_b = 0;
  while (count_a + count_b < 2 * kRounds) {
    const std::size_t before = pending.size();
    ReadUntil(fd, "\n\n", pending);
    const std::size_t end = pending.find("\n\n");
    if (end == std::string::npos) {
      ASSERT_NE(pending.size(), before) << "stream ended early";
      continue;
    }
    const std::string message = pending.substr(0, end);
    pending.erase(0, end + 2);
    if (message == ": heartbeat") continue;
    if (message == "data: " + a) {
      ++count_a;
    } else if (message == "data: " + b) {
      ++count_b;
    } else {
      ADD_FAILURE() << "mixed message beginning " << message.substr(0, 40);
      break;
    }
  }
  telemetry.join();
  control.join();
  EXPECT_EQ(count_a, kRounds);
  EXPECT_EQ(count_b, kRounds);
}

TEST_F(EventStreamTest, StopClosesEveryStreamAndLaterPushesDoNothing) {
  StartServer();
  std::string telemetry;
  const int telemetry_fd = OpenTelemetryStream(telemetry);
  std::string updates;
  const int update_fd = OpenUpdateStream(updates);
  server_->BroadcastTelemetry(R"({"n":1})");
  ReadUntil(telemetry_fd, "\n\n", telemetry);

  server_->Stop();
  EXPECT_EQ(server_->StreamClientCount(), 0u);
  EXPECT_EQ(server_->UpdateClientCount(), 0u);
  server_->BroadcastTelemetry(R"({"n":2})");
  server_->BroadcastEvent("alerts", "{}");
  EXPECT_EQ(telemetry + ReadToEnd(telemetry_fd), "data: {\"n\":1}\n\n");
  EXPECT_EQ(updates + ReadToEnd(update_fd), "");
}

// Every open stream holds a descriptor; without a limit enough of them leave
// none for anything else, and /health stops answering.
TEST_F(EventStreamTest, ClientsBeyondTheLimitAre503AndHealthStillAnswers) {
  StartServer(1h, 2s, 3);
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    std::string pending;
    open.push_back(OpenTelemetryStream(pending));
  }
  for (int i = 0; i < 40; ++i) {
    const testing::HttpReply refused = testing::Exchange(port_, BuildRequest("GET", "/api/stream", port_));
    ASSERT_EQ(refused.status, 503) << i;
    EXPECT_EQ(refused.body, R"({"error":"Too many event-stream clients"})");
  }
  EXPECT_EQ(testing::Exchange(port_, BuildRequest("GET", "/health", port_)).status, 200);
  EXPECT_EQ(server_->StreamClientCount(), 3u);
  EXPECT_TRUE(Eventually([&] { return server_->RequestsInFlight() == 0; }));

  // A client that leaves frees its place for the next one, without waiting for a push to notice.
  ::close(open[0]);
  fds_.erase(fds_.begin());
  EXPECT_TRUE(Eventually([&] {
    const int fd = Open("/api/stream");
    std::string pending;
    ReadUntil(fd, "\r\n", pending);
    return pending.rfind("HTTP/1.1 200", 0) == 0;
  }));
  // The head goes out just before the client joins the list.
  EXPECT_TRUE(Eventually([&] { return server_->StreamClientCount() == 3u; }));
}

// One local account that opens stream after stream, and never reads, holds
// a few places and no more: the page of another account is served beside
// 80 of its clients, and the account's own place frees up once it leaves.
TEST_F(EventStreamTest, OneAccountHoldsAFewPlacesAndAnotherAccountsPageIsServed) {
  PlayAccounts();
  StartServer();  // 64 places, 4 for each account
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kUser = 1000;
  int streaming = 0;
  int refused = 0;
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    const int fd = OpenAs(kNobody, "/api/stream");
    std::string pending;
    ReadUntil(fd, "\r\n", pending);
    if (pending.rfind("HTTP/1.1 200", 0) == 0) {
      ++streaming;
      held.push_back(fd);
      continue;
    }
    ++refused;
    const std::string reply = pending + ReadToEnd(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"error":"Too many event-stream clients of this account"})"), std::string::npos) << reply;
  }
  EXPECT_EQ(streaming, 4);
  EXPECT_EQ(refused, 76);

  const int page = OpenAs(kUser, "/api/stream");
  std::string pending;
  ReadUntil(page, kOpening, pending);
  ASSERT_EQ(pending.substr(0, kOpening.size()), kOpening);
  pending.erase(0, kOpening.size());
  EXPECT_TRUE(Eventually([&] { return server_->StreamClientCount() == 5; }));
  server_->BroadcastTelemetry(R"({"n":1})");
  ReadUntil(page, "\n\n", pending);
  EXPECT_EQ(pending, "data: {\"n\":1}\n\n");

  // The update stream counts the same way.
  for (int i = 0; i < 4; ++i) OpenAs(kNobody, "/api/update/events");
  EXPECT_TRUE(Eventually([&] { return server_->UpdateClientCount() == 4; }));
  const int fifth = OpenAs(kNobody, "/api/update/events");
  EXPECT_EQ(ReadToEnd(fifth), std::string(kEventStreamHead));
  EXPECT_EQ(server_->UpdateClientCount(), 4u);

  // A client of the account that leaves gives the account its place back.
  ::close(held[0]);
  fds_.erase(std::find(fds_.begin(), fds_.end(), held[0]));
  EXPECT_TRUE(Eventually([&] {
    const int fd = OpenAs(kNobody, "/api/stream");
    std::string head;
    ReadUntil(fd, "\r\n", head);
    return head.rfind("HTTP/1.1 200", 0) == 0;
  }));
}

// Without a test's stand-in, the account is the one the kernel lists as
// the owner of the client's socket: here every client is the test's own.
TEST_F(EventStreamTest, TheAccountIsTheOwnerOfTheClientsSocket) {
  tune_ = [](HttpServerOptions& options) { options.max_stream_clients_per_account = 2; };
  StartServer();
  std::string first;
  OpenTelemetryStream(first);
  std::string second;
  OpenTelemetryStream(second);
  const testing::HttpReply third = testing::Exchange(port_, BuildRequest("GET", "/api/stream", port_));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, R"({"error":"Too many event-stream clients of this account"})");
  EXPECT_EQ(server_->StreamClientCount(), 2u);
}

// Another site's page runs in the user's browser as the user's account; if
// it could open streams it would take that account's few places and lock
// the user's own page out. Both stream routes refuse it, as the routes that
// change state do, and the page's own streams still open.
TEST_F(EventStreamTest, AnotherSitesPageOpensNoStreamAndTheUsersPageKeepsItsPlaces) {
  StartServer();  // 4 places for the test's account
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string foreign[] = {
      "Origin: http://evil.example\r\n",
      "Origin: http://localhost:" + std::to_string(port_ + 1) + "\r\n",
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",
      "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
  };
  for (const char* target : {"/api/stream", "/api/update/events"}) {
    for (const std::string& headers : foreign) {
      for (int i = 0; i < 4; ++i) {
        // Read up to the head's end only: a stream let through stays open.
        const int fd = ConnectLoopback(port_);
        fds_.push_back(fd);
        SendText(fd, BuildRequest("GET", target, port_, headers));
        std::string pending;
        ReadUntil(fd, "\r\n", pending);
        EXPECT_EQ(pending.rfind("HTTP/1.1 403", 0), 0u) << target << " with " << headers << ": " << pending;
      }
    }
  }
  EXPECT_EQ(server_->StreamClientCount(), 0u);
  EXPECT_EQ(server_->UpdateClientCount(), 0u);
  const testing::HttpReply refused = testing::Exchange(
      port_, BuildRequest("GET", "/api/stream", port_, "Origin: http://evil.example\r\n"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Forbidden"})");

  // What the page's EventSource sends: its own origin, or no Origin at all.
  const std::string page_forms[] = {own + "Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: same-origin\r\n", own,
                                    ""};
  for (std::size_t i = 0; i < std::size(page_forms); ++i) {
    const int fd = ConnectLoopback(port_);
    fds_.push_back(fd);
    SendText(fd, BuildRequest("GET", "/api/stream", port_, page_forms[i]));
    std::string pending;
    ReadUntil(fd, kOpening, pending);
    EXPECT_EQ(pending.substr(0, kOpening.size()), kOpening) << page_forms[i];
    EXPECT_TRUE(Eventually([&] { return server_->StreamClientCount() == i + 1; })) << page_forms[i];
  }
  const int updates = ConnectLoopback(port_);
  fds_.push_back(updates);
  SendText(updates, BuildRequest("GET", "/api/update/events", port_, own + "Sec-Fetch-Site: same-origin\r\n"));
  std::string pending;
  ReadUntil(updates, std::string(kEventStreamHead), pending);
  EXPECT_EQ(pending, std::string(kEventStreamHead));
  EXPECT_TRUE(Eventually([&] { return server_->UpdateClientCount() == 1; }));
}

TEST_F(EventStreamTest, UpdateClientsBeyondTheLimitAreClosed) {
  StartServer(1h, 2s, 1);
  std::string pending;
  OpenUpdateStream(pending);
  const int refused = Open("/api/update/events");
  // The route wrote its opening, then the registration refused the client.
  EXPECT_EQ(ReadToEnd(refused), std::string(kEventStreamHead));
  EXPECT_EQ(server_->UpdateClientCount(), 1u);
}

}  // namespace
}  // namespace brenmoor::service
