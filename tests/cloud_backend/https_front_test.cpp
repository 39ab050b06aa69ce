// The backend's HTTPS front on its own: how it shares its places among the
// networks and addresses that connect, met by local clients on loopback
// addresses of several /24s, with a handler that only counts what came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudBackend/https_front.h"
#include "CloudBackend/testing/self_signed_certificate.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::cloud {
namespace {

sockaddr_storage Peer(const char* text) {
  sockaddr_storage peer{};
  if (std::strchr(text, ':')) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
  }
  return peer;
}

TEST(CloudFrontPeers, AnAddressIsAnIpv4AddressOrAnIpv6SixtyFourAndItsNetworkASlash24OrSlash48) {
  struct Case {
    const char* peer;
    const char* address;
    const char* network;
  };
  const Case cases[] = {
      {"203.0.113.77", "203.0.113.77", "203.0.113.0/24"},
      {"203.0.113.200", "203.0.113.200", "203.0.113.0/24"},
      {"::ffff:203.0.113.77", "203.0.113.77", "203.0.113.0/24"},
      {"2001:db8:aa:1:2:3:4:5", "2001:db8:aa:1::/64", "2001:db8:aa::/48"},
      // Another /64, even another /56, of the same /48: one network.
      {"2001:db8:aa:ff01::9", "2001:db8:aa:ff01::/64", "2001:db8:aa::/48"},
      {"2001:db8:ab:1::1", "2001:db8:ab:1::/64", "2001:db8:ab::/48"},
  };
  for (const Case& c : cases) {
    const PeerKeys keys = KeysOfPeer(Peer(c.peer));
    EXPECT_EQ(keys.address, c.address) << c.peer;
    EXPECT_EQ(keys.network, c.network) << c.peer;
  }
}

// Each case fills a front of `capacity` places with holders (network,
// address, how many), then asks for one more place.
TEST(CloudFrontShares, WhileThereIsRoomAnyoneGetsInOnceFullTheHeaviestNetworkThenAddressGivesWay) {
  struct Holding {
    const char* network;
    const char* address;
    int count;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Holding> held;
    PeerKeys newcomer;
    FairShares::Verdict verdict;
    PeerKeys in_place_of;  // when kInPlaceOf
  };
  using V = FairShares::Verdict;
  const std::vector<Case> cases = {
      {"an office behind one address while there is room", 300, {{"n1", "a1", 199}}, {"a1", "n1"}, V::kRoom, {}},
      {"full of one address: another network takes its place", 64, {{"n1", "a1", 64}}, {"b1", "n2"},
       V::kInPlaceOf, {"a1", "n1"}},
      {"full of many networks: the one holding most gives way", 9,
       {{"n1", "a1", 2}, {"n2", "a2", 4}, {"n3", "a3", 3}}, {"x", "n9"}, V::kInPlaceOf, {"a2", "n2"}},
      {"within the heaviest network, its heaviest address gives way", 9,
       {{"n1", "a1", 2}, {"n2", "a2", 2}, {"n2", "a3", 5}}, {"x", "n9"}, V::kInPlaceOf, {"a3", "n2"}},
      {"the heaviest network asks: refused, its own address holds most", 6, {{"n1", "a1", 4}, {"n2", "b1", 2}},
       {"a1", "n1"}, V::kRefused, {}},
      {"a network one short of the heaviest is refused, not swapped", 5, {{"n1", "a1", 3}, {"n2", "b1", 2}},
       {"b1", "n2"}, V::kRefused, {}},
      {"a network two short of the heaviest takes its place", 5, {{"n1", "a1", 4}, {"n2", "b1", 1}},
       {"b2", "n2"}, V::kInPlaceOf, {"a1", "n1"}},
      {"networks even: another address of the newcomer's network gives way", 8,
       {{"n1", "a1", 4}, {"n2", "b1", 3}, {"n2", "b2", 1}}, {"b2", "n2"}, V::kInPlaceOf, {"b1", "n2"}},
      {"networks even and addresses even: refused", 8, {{"n1", "a1", 4}, {"n2", "b1", 2}, {"n2", "b2", 2}},
       {"b2", "n2"}, V::kRefused, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairShares shares(c.capacity);
    for (const Holding& holding : c.held) {
      for (int i = 0; i < holding.count; ++i) shares.Add(PeerKeys{holding.address, holding.network});
    }
    PeerKeys from{"unset", "unset"};
    EXPECT_EQ(shares.Admit(c.newcomer, &from), c.verdict);
    if (c.verdict == V::kInPlaceOf) {
      EXPECT_EQ(from.address, c.in_place_of.address);
      EXPECT_EQ(from.network, c.in_place_of.network);
    }
  }
}

TEST(CloudFrontShares, PlacesGivenBackAreFreeAgainAndCountedOff) {
  FairShares shares(3);
  const PeerKeys a{"a1", "n1"};
  const PeerKeys b{"b1", "n2"};
  shares.Add(a);
  shares.Add(a);
  shares.Add(b);
  EXPECT_EQ(shares.held(), 3u);
  EXPECT_EQ(shares.HeldBy(a), 2);
  EXPECT_EQ(shares.HeldByNetwork("n2"), 1);
  EXPECT_EQ(shares.Admit(b, nullptr), FairShares::Verdict::kRefused);
  shares.Remove(a);
  EXPECT_EQ(shares.HeldBy(a), 1);
  EXPECT_EQ(shares.Admit(b, nullptr), FairShares::Verdict::kRoom);
  shares.Remove(a);
  shares.Remove(b);
  EXPECT_EQ(shares.held(), 0u);
  EXPECT_EQ(shares.HeldByNetwork("n1"), 0);
}

// A front with a handler that counts the requests it is given; its clock is
// a fake one that the tests never move, so no deadline ends a connection.
class CloudFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connection the front closed must fail its write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_client_method());
  }
  void TearDown() override {
    if (front_) front_->Stop();
    SSL_CTX_free(context_);
  }

  void Start(int max_connections) {
    certificate_ = MakeSelfSignedCertificate(folder_.path());
    HttpsFrontOptions options;
    options.port = 0;
    options.certificate_file = certificate_.certificate.string();
    options.key_file = certificate_.key.string();
    options.io_threads = 2;
    options.workers = 4;
    options.max_connections = max_connections;
    options.runtime = runtime_;
    front_ = std::make_unique<HttpsFront>(options, [this](const HttpRequest& request) {
      ++handled_;
      return HttpAnswer{200, "application/json", "{\"ok\":true,\"from\":\"" + request.client_network + "\"}", {}};
    });
    std::string error;
    ASSERT_TRUE(front_->Start(&error)) << error;
  }

  // A TCP connection to the front from a loopback address of the test's
  // choosing; it sends nothing until told.
  int Connect(const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(front_->port()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
    // A connection the front dropped must fail the test, not hang it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }

  // A rollup posted over `fd` as a machine does; the answer, or empty when
  // the connection failed.
  std::string Post(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string answer;
    if (SSL_connect(ssl) == 1) {
      const std::string body = "{\"machine_hash\":\"m\"}";
      const std::string request = "POST /functions/v1/ingest-rollup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buffer[4096];
        for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
    SSL_free(ssl);
    ::close(fd);
    return answer;
  }

  // Whether the front still holds `fd` open (nothing to read, no end).
  static bool StillOpen(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == -1 && errno == EAGAIN;
  }

  brenmoor::testing::TempFolder folder_;
  CertificateFiles certificate_;
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  std::unique_ptr<HttpsFront> front_;
  std::atomic<int> handled_{0};
  SSL_CTX* context_ = nullptr;
};

// An office behind one NAT address: all its machines post within the same
// second, as the hourly flush does. Every one of them is connected before
// the first speaks, so all 200 are open at once, and all are served.
TEST_F(CloudFrontTest, TwoHundredMachinesOfOneAddressPostingAtOnceAreAllServed) {
  Start(8192);
  constexpr int kMachines = 200;
  std::vector<int> fds;
  for (int i = 0; i < kMachines; ++i) fds.push_back(Connect("127.0.0.1"));
  std::atomic<int> answered{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&, t] {
      for (int i = t; i < kMachines; i += 8) {
        if (Post(fds[static_cast<std::size_t>(i)]).find("\"ok\":true") != std::string::npos) ++answered;
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(answered.load(), kMachines);
  EXPECT_EQ(handled_.load(), kMachines);
}

// A front full of silent connections from several networks, several
// addresses each, as a crowd of hosts would hold it. Thirty machines of
// another network then post one after another: each takes the place of a
// silent connection of the network holding the most, and all are served.
TEST_F(CloudFrontTest, SilentConnectionsOfManyNetworksGiveWayToMachinesOfAnother) {
  constexpr int kPlaces = 40;
  Start(kPlaces);
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (int fd : fds) ::close(fd);
    }
  } silent;
  // Four /24s, three addresses each, four connections per address: 48, for
  // 40 places.
  for (int network = 1; network <= 4; ++network) {
    for (int address = 1; address <= 3; ++address) {
      const std::string from = "127.0." + std::to_string(network) + "." + std::to_string(address);
      for (int i = 0; i < 4; ++i) silent.fds.push_back(Connect(from.c_str()));
    }
  }
  for (int i = 0; i < 30; ++i) {
    const std::string answer = Post(Connect("127.0.9.1"));
    EXPECT_NE(answer.find("\"ok\":true,\"from\":\"127.0.9.0/24\""), std::string::npos) << "machine " << i << ": " << answer;
  }
  EXPECT_EQ(handled_.load(), 30);
  // The first machine took one silent connection's place; the others found
  // that place free again. The front stays full of the rest, ten per
  // network but for the one that gave way.
  int open = 0;
  for (int fd : silent.fds) open += StillOpen(fd) ? 1 : 0;
  EXPECT_EQ(open, kPlaces - 1);
}

}  // namespace
}  // namespace brenmoor::cloud
