#include "Bridge/browser/grpc-server/connection_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/runtime/fake_runtime.h"
#include "tests/support/eventually.h"

namespace brenmoor::service {
namespace {

using namespace std::chrono_literals;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A SETTINGS frame on stream 0 with `settings` 6-byte settings (or the
// frame type and flags given).
std::string Frame(int payload, std::uint8_t type = 0x4, std::uint8_t flags = 0) {
  std::string frame = {static_cast<char>(payload >> 16), static_cast<char>(payload >> 8), static_cast<char>(payload),
                       static_cast<char>(type), static_cast<char>(flags), 0, 0, 0, 0};
  frame.append(static_cast<std::size_t>(payload), '\x01');
  return frame;
}

// A loopback client bound to `from`, connected to the listener's port.
int Connect(int port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &address.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A test that waits for the server's close is not held forever by a broken
  // listener.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether the server closed the connection (waits for it, within the limit).
bool ClosedByServer(int fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool StillOpen(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

std::string PeerAddressOf(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

// A listener on a loopback port over the fake runtime; what it hands over is
// kept here, as gRPC would hold it.
class ListenerTest : public ::testing::Test {
 protected:
  void Open(ConnectionLimits limits) {
    listener_ = ConnectionListener::Open("127.0.0.1:0", std::move(limits));
    ASSERT_NE(listener_, nullptr);
    listener_->Start(*fake_, [this](int fd) {
      std::lock_guard lock(mutex_);
      handed_.push_back(fd);
    });
  }
  void TearDown() override {
    if (listener_) listener_->Stop();
    for (const int fd : clients_) ::close(fd);
    std::lock_guard lock(mutex_);
    for (const int fd : handed_) ::close(fd);
  }
  int Client(const char* from = "127.0.0.1") {
    clients_.push_back(Connect(listener_->port(), from));
    return clients_.back();
  }
  std::vector<int> Handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  bool HandedCount(std::size_t count) {
    return testing::Eventually([&] { return Handed().size() == count; });
  }

  std::shared_ptr<platform::FakeRuntime> fake_ = std::make_shared<platform::FakeRuntime>();
  std::unique_ptr<ConnectionListener> listener_;
  std::vector<int> clients_;
  std::mutex mutex_;
  std::vector<int> handed_;
};

// A connection reaches gRPC only with its preface and SETTINGS, every byte
// of them still unread; one that sends something else is closed at once,
// and one that stays silent, or stops part-way, is closed when the preface
// time-out has passed on the runtime's clock, not before.
TEST_F(ListenerTest, HandsOverOnlyAPrefacedConnectionAndClosesTheSilentAtTheTimeOut) {
  ConnectionLimits limits;
  limits.preface_timeout = 5s;
  Open(limits);
  const std::string whole = kPreface + Frame(12) + Frame(4, 0x8);  // SETTINGS, then a WINDOW_UPDATE
  struct Case {
    const char* name;
    std::string first;   // sent at once
    std::string second;  // sent once the listener holds the connection
    enum { kHanded, kClosedAtOnce, kClosedAtTimeOut } outcome;
    bool then_shut = false;  // the client shuts its side after `first`
  };
  const Case cases[] = {
      {"preface and SETTINGS together", whole, "", Case::kHanded},
      {"in pieces", kPreface.substr(0, 10), whole.substr(10), Case::kHanded},
      {"SETTINGS with no settings", kPreface + Frame(0), "", Case::kHanded},
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", Case::kClosedAtOnce},
      {"a SETTINGS acknowledgement first", kPreface + Frame(0, 0x4, 0x1), "", Case::kClosedAtOnce},
      {"a HEADERS frame first", kPreface + Frame(6, 0x1), "", Case::kClosedAtOnce},
      {"a SETTINGS payload that is no whole setting", kPreface + Frame(5), "", Case::kClosedAtOnce},
      {"part of the preface, then its side shut", kPreface.substr(0, 10), "", Case::kClosedAtOnce, true},
      {"silent", "", "", Case::kClosedAtTimeOut},
      {"part of the preface", kPreface.substr(0, 10), "", Case::kClosedAtTimeOut},
      {"the preface without SETTINGS", kPreface, "", Case::kClosedAtTimeOut},
      {"SETTINGS cut short", kPreface + Frame(12).substr(0, 15), "", Case::kClosedAtTimeOut},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    fds.push_back(Client());
    if (!c.first.empty()) Send(fds.back(), c.first);
    if (c.then_shut) ::shutdown(fds.back(), SHUT_WR);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].outcome == Case::kClosedAtOnce) {
      EXPECT_TRUE(ClosedByServer(fds[i])) << cases[i].name;
    }
  }
  ASSERT_TRUE(HandedCount(2));
  // The rest of the connection sent in pieces, and four that wait on.
  ASSERT_TRUE(testing::Eventually([&] { return listener_->WaitingConnections() == 5; }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].second.empty()) Send(fds[i], cases[i].second);
  }
  ASSERT_TRUE(HandedCount(3));
  // gRPC reads all of it itself: each handed connection's bytes are there,
  // unread, in whatever order the three were handed.
  std::vector<std::string> received_by_served;
  for (const int served : Handed()) {
    std::string received(whole.size() + 64, '\0');
    const ssize_t got = ::recv(served, received.data(), received.size(), MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    received.resize(static_cast<std::size_t>(got));
    received_by_served.push_back(received);
  }
  std::vector<std::string> sent = {whole, whole, kPreface + Frame(0)};
  std::sort(sent.begin(), sent.end());
  std::sort(received_by_served.begin(), received_by_served.end());
  EXPECT_EQ(received_by_served, sent);

  ASSERT_TRUE(fake_->AwaitBlockedWaits(1));
  fake_->Advance(4999ms);
  ASSERT_TRUE(fake_->AwaitBlockedWaits(1));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].outcome == Case::kClosedAtTimeOut) {
      EXPECT_TRUE(StillOpen(fds[i])) << cases[i].name;
    }
  }
  EXPECT_EQ(listener_->WaitingConnections(), 4);
  fake_->Advance(1ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].outcome == Case::kClosedAtTimeOut) {
      EXPECT_TRUE(ClosedByServer(fds[i])) << cases[i].name;
    }
    if (cases[i].outcome == Case::kHanded) {
      EXPECT_TRUE(StillOpen(fds[i])) << cases[i].name;
    }
  }
  EXPECT_EQ(listener_->WaitingConnections(), 0);
}

// Each account holds at most its share of the port's connections and the
// port at most its cap, of which the last places are root's and the
// service's; a connection gRPC has closed gives its place back. The owner is
// told by the client's address here: 127.0.0.10 is nobody's, 127.0.0.11,
// .12 and .13 are accounts 1000 to 1002, 127.0.0.1 is root's.
TEST_F(ListenerTest, EachAccountHoldsItsShareAndThePortItsCap) {
  ConnectionLimits limits;
  limits.max_connections = 8;
  limits.max_per_owner = 2;
  limits.kept_accounts = {0};
  const std::map<std::string, uid_t> owners = {
      {"127.0.0.10", 65534}, {"127.0.0.11", 1000}, {"127.0.0.12", 1001}, {"127.0.0.13", 1002}, {"127.0.0.1", 0}};
  limits.peer_account = [owners](const sockaddr_storage&, const sockaddr_storage& theirs) -> std::optional<uid_t> {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(theirs).sin_addr, text, sizeof text);
    const auto found = owners.find(text);
    return found == owners.end() ? std::nullopt : std::optional<uid_t>(found->second);
  };
  Open(limits);
  struct Step {
    const char* from;
    bool served;
  };
  // 8 places, 2 each, the last one kept for root.
  const Step steps[] = {
      {"127.0.0.10", true}, {"127.0.0.10", true}, {"127.0.0.10", false},  // nobody's share is 2
      {"127.0.0.11", true}, {"127.0.0.11", true},                         // 4 open
      {"127.0.0.12", true}, {"127.0.0.12", true},                         // 6 open
      {"127.0.0.13", true}, {"127.0.0.13", false},                        // 7: the 8th is root's
      {"127.0.0.1", true},  {"127.0.0.1", false},                         // 8: the cap
  };
  std::size_t served = 0;
  for (const Step& step : steps) {
    const int fd = Client(step.from);
    Send(fd, kPreface + Frame(6));
    if (step.served) {
      ASSERT_TRUE(HandedCount(++served)) << step.from;
    } else {
      EXPECT_TRUE(ClosedByServer(fd)) << step.from;
    }
  }
  EXPECT_EQ(listener_->HandedConnections(), 8);

  // gRPC closes one of nobody's connections: nobody may open one again. The
  // port is full, and the listener looks over all of its connections for
  // closed ones at most every 100 ms, as the refusals above did just now.
  const std::vector<int> handed = Handed();
  const auto nobodys = std::find_if(handed.begin(), handed.end(),
                                    [](int fd) { return PeerAddressOf(fd) == "127.0.0.10"; });
  ASSERT_NE(nobodys, handed.end());
  ::close(*nobodys);
  {
    std::lock_guard lock(mutex_);
    std::erase(handed_, *nobodys);
  }
  fake_->Advance(100ms);
  const int again = Client("127.0.0.10");
  Send(again, kPreface + Frame(6));
  ASSERT_TRUE(HandedCount(8));
  EXPECT_TRUE(StillOpen(again));
  EXPECT_EQ(listener_->HandedConnections(), 8);
}

// A connection that would leave fewer free descriptors than the reserve is
// closed at once; one more free and it is served.
TEST_F(ListenerTest, KeepsItsReserveOfDescriptorsFree) {
  ConnectionLimits limits;
  limits.descriptor_limit = 1000;  // a reserve of a quarter, 250, but at least 256
  auto open = std::make_shared<std::atomic<int>>(745);
  limits.open_descriptors = [open] { return open->load(); };
  Open(limits);
  EXPECT_EQ(listener_->limits().descriptor_reserve, 256);
  const int refused = Client();
  Send(refused, kPreface + Frame(6));
  EXPECT_TRUE(ClosedByServer(refused));
  open->store(744);
  const int served = Client();
  Send(served, kPreface + Frame(6));
  ASSERT_TRUE(HandedCount(1));
  EXPECT_TRUE(StillOpen(served));
}

TEST(ConnectionLimitsTest, FiguresFollowTheDescriptorLimit) {
  struct Case {
    int limit;
    int reserve;
    int connections;
    int per_owner;
  };
  const Case cases[] = {
      {200, 100, 32, 4},          // half kept when a quarter is under 256
      {1024, 256, 128, 8},        // a usual shell's limit
      {4096, 1024, 512, 32},
      {20000, 5000, 1024, 64},    // this machine's
      {1 << 20, 262144, 1024, 64},
  };
  for (const Case& c : cases) {
    const ConnectionLimits limits = ConnectionLimits::ForDescriptorLimit(c.limit);
    EXPECT_EQ(limits.descriptor_reserve, c.reserve) << c.limit;
    EXPECT_EQ(limits.max_connections, c.connections) << c.limit;
    EXPECT_EQ(limits.max_per_owner, c.per_owner) << c.limit;
  }
}

// The client's account is looked up once, at the accept; a call on the
// connection is told it from then on, and once gRPC has closed the
// connection its number tells nothing.
TEST_F(ListenerTest, LooksThePeerUpOnceAtTheAccept) {
  ConnectionLimits limits;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  limits.peer_account = [lookups](const sockaddr_storage&, const sockaddr_storage&) -> std::optional<uid_t> {
    ++*lookups;
    return 65534;
  };
  Open(limits);
  const int client = Client();
  Send(client, kPreface + Frame(6));
  ASSERT_TRUE(HandedCount(1));
  const int served = Handed().front();
  const std::string peer = "fd:" + std::to_string(served);
  for (int call = 0; call < 3; ++call) {
    const std::optional<StreamPeer> found = listener_->PeerOf(peer);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->account, 65534u);
    EXPECT_TRUE(found->local);
    EXPECT_EQ(found->address, "127.0.0.1");
  }
  EXPECT_EQ(lookups->load(), 1);
  EXPECT_EQ(listener_->PeerOf("ipv4:127.0.0.1:5000"), std::nullopt);

  ::close(served);
  {
    std::lock_guard lock(mutex_);
    handed_.clear();
  }
  // Most likely the same number, now another socket.
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(listener_->PeerOf(peer), std::nullopt);
  ::close(other);
}

TEST(RemoteNetworkTest, AClientIsCountedByItsNetwork) {
  struct Case {
    const char* address;
    std::uint32_t zone;
    const char* network;
  };
  const Case cases[] = {
      {"192.0.2.77", 0, "192.0.2.0/24"},
      {"::ffff:192.0.2.77", 0, "192.0.2.0/24"},
      {"fd00:0:0:1:2:3:4:5", 0, "fd00:0:0:1::/64"},
      {"fe80::fc:ff:fe00:1", 3, "fe80::/64%3"},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    if (auto& v4 = reinterpret_cast<sockaddr_in&>(storage); ::inet_pton(AF_INET, c.address, &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1) << c.address;
      v6.sin6_family = AF_INET6;
      v6.sin6_scope_id = c.zone;
    }
    EXPECT_EQ(RemoteNetworkOf(storage), c.network) << c.address;
  }
}

}  // namespace
}  // namespace brenmoor::service
