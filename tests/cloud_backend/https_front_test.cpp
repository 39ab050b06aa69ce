// The backend's HTTPS front on its own: how it shares its places and its
// memory among the networks and addresses that connect, met by local clients
// on loopback addresses of several /24s (and ::1), with a handler that only
// counts what came.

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
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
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

  void Start(int max_connections, std::size_t memory = HttpsFrontOptions().max_held_body_bytes,
             const char* listen = "127.0.0.1", std::shared_ptr<platform::Runtime> runtime = nullptr,
             int io_threads = 2, int handshake_threads = 0) {
    if (front_) front_->Stop();
    certificate_ = MakeSelfSignedCertificate(folder_.path());
    HttpsFrontOptions options;
    options.listen_address = listen;
    options.max_held_body_bytes = memory;
    options.port = 0;
    options.certificate_file = certificate_.certificate.string();
    options.key_file = certificate_.key.string();
    options.io_threads = io_threads;
    options.handshake_threads = handshake_threads;
    options.workers = 4;
    options.max_connections = max_connections;
    options.runtime = runtime ? runtime : runtime_;
    front_ = std::make_unique<HttpsFront>(options, [this](const HttpRequest& request) {
      ++handled_;
      return HttpAnswer{200, "application/json", "{\"ok\":true,\"from\":\"" + request.client_network + "\"}", {}};
    });
    std::string error;
    ASSERT_TRUE(front_->Start(&error)) << error;
  }

  // A TCP connection to the front from a loopback address of the test's
  // choosing (127.x.y.z, or ::1 when the front listens on "::"); it sends
  // nothing until told.
  int Connect(const char* from) {
    const bool v6 = std::strchr(from, ':') != nullptr;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage local{};
    sockaddr_storage server{};
    socklen_t length = 0;
    if (v6) {
      auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
      local6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from, &local6.sin6_addr);
      auto& server6 = reinterpret_cast<sockaddr_in6&>(server);
      server6.sin6_family = AF_INET6;
      server6.sin6_port = htons(static_cast<std::uint16_t>(front_->port()));
      server6.sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto& local4 = reinterpret_cast<sockaddr_in&>(local);
      local4.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local4.sin_addr);
      auto& server4 = reinterpret_cast<sockaddr_in&>(server);
      server4.sin_family = AF_INET;
      server4.sin_port = htons(static_cast<std::uint16_t>(front_->port()));
      server4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0) << std::strerror(errno);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), length), 0) << std::strerror(errno);
    // A connection the front dropped must fail the test, not hang it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }

  // Waits (in real time, at most 30 s) until `done` holds; false if it never did.
  template <typename Condition>
  static bool AwaitThat(Condition done) {
    for (int i = 0; i < 3000 && !done(); ++i) ::usleep(10000);
    return done();
  }

  // A rollup posted over `fd` as a machine does; the answer, or empty when
  // the connection failed.
  std::string Post(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string answer;
    if (SSL_connect(ssl) == 1 && SendRequest(ssl, 0, std::string::npos)) answer = ReadAnswer(ssl);
    SSL_free(ssl);
    ::close(fd);
    return answer;
  }

  static const std::string& Request() {
    static const std::string body = "{\"machine_hash\":\"m\"}";
    static const std::string request = "POST /functions/v1/ingest-rollup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
  }

  // Sends the part [from, to) of a rollup's request.
  static bool SendRequest(SSL* ssl, std::size_t from, std::size_t to) {
    const std::string part = Request().substr(from, to == std::string::npos ? to : to - from);
    return SSL_write(ssl, part.data(), static_cast<int>(part.size())) == static_cast<int>(part.size());
  }

  static std::string ReadAnswer(SSL* ssl) {
    std::string answer;
    char buffer[4096];
    for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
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
    // The front frees the place after the machine has read its answer to
    // the end: the next machine comes once it has.
    ASSERT_TRUE(AwaitThat([&] { return front_->Held().places == kPlaces - 1; })) << "machine " << i;
  }
  EXPECT_EQ(handled_.load(), 30);
  // The first machine took one silent connection's place; the others found
  // that place free again. The front stays full of the rest, ten per
  // network but for the one that gave way.
  int open = 0;
  for (int fd : silent.fds) open += StillOpen(fd) ? 1 : 0;
  EXPECT_EQ(open, kPlaces - 1);
}

// Memory for ten TLS states, taken by fourteen connections of one address
// that each sent the first byte of a ClientHello, from IPv4 and from IPv6:
// the four it could not hold wait unread. Then machines of another /24 post
// one after another: each takes the memory of the flood's oldest connection,
// and all are served.
TEST_F(CloudFrontTest, OneAddressHoldingAllTheMemoryGivesItUpToMachinesOfAnotherNetwork) {
  for (const char* flood_from : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(flood_from);
    Start(8192, 10 * kConnectionStateBytes, "::");
    struct Held {
      std::vector<int> fds;
      ~Held() {
        for (int fd : fds) ::close(fd);
      }
    } flood;
    for (int i = 0; i < 14; ++i) {
      flood.fds.push_back(Connect(flood_from));
      ASSERT_EQ(::send(flood.fds.back(), "\x16", 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_TRUE(AwaitThat([&] { return front_->Held().bytes == 10 * kConnectionStateBytes; }));
    // The flood has been silent for longer than any machine would be.
    runtime_->Advance(std::chrono::seconds(2));
    for (int i = 0; i < 5; ++i) {
      const std::string answer = Post(Connect("127.0.9.1"));
      EXPECT_NE(answer.find("\"ok\":true,\"from\":\"127.0.9.0/24\""), std::string::npos) << "machine " << i << ": " << answer;
    }
    EXPECT_LE(front_->Held().bytes, 10 * kConnectionStateBytes);
  }
}

// Forty places, held by silent connections of four /24s, three addresses
// each. An office of thirty machines behind one address, all connected
// before the first speaks: each takes a silent connection's place, however
// many its own address holds, and all are served.
TEST_F(CloudFrontTest, AnOfficeBehindOneAddressTakesThePlacesOfSilentConnections) {
  constexpr int kPlaces = 40;
  Start(kPlaces);
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (int fd : fds) ::close(fd);
    }
  } silent, office;
  for (int network = 1; network <= 4; ++network) {
    for (int address = 1; address <= 3; ++address) {
      const std::string from = "127.0." + std::to_string(network) + "." + std::to_string(address);
      for (int i = 0; i < 4; ++i) silent.fds.push_back(Connect(from.c_str()));
    }
  }
  ASSERT_TRUE(AwaitThat([&] { return front_->Held().places == kPlaces; }));
  runtime_->Advance(std::chrono::seconds(2));
  for (int i = 0; i < 30; ++i) office.fds.push_back(Connect("127.0.9.1"));
  int served = 0;
  for (int& fd : office.fds) {
    served += Post(fd).find("\"ok\":true") != std::string::npos ? 1 : 0;
    fd = -1;  // Post closed it
  }
  EXPECT_EQ(served, 30);
}

// Twenty machines of one /24 in the middle of their requests (handshake
// done, half the request sent), while silent connections of three other
// /24s hold the other places; then connections of fifteen new networks
// arrive. Each takes a silent connection's place, none a machine's, and the
// machines finish and are all served.
TEST_F(CloudFrontTest, MachinesStillSendingKeepTheirPlacesWhileSilentOnesRemain) {
  constexpr int kPlaces = 40;
  Start(kPlaces);
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (int fd : fds) ::close(fd);
    }
  } silent, newcomers;
  for (int network = 1; network <= 3; ++network) {
    const std::string from = "127.0." + std::to_string(network) + ".1";
    for (int i = 0; i < 12; ++i) silent.fds.push_back(Connect(from.c_str()));
  }
  ASSERT_TRUE(AwaitThat([&] { return front_->Held().places == 36; }));
  runtime_->Advance(std::chrono::seconds(2));
  ASSERT_EQ(front_->Held().silent_places, 36u);

  struct Machine {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  std::vector<Machine> machines(20);
  const std::size_t half = Request().size() / 2;
  for (std::size_t m = 0; m < machines.size(); ++m) {
    machines[m].fd = Connect(("127.0.10." + std::to_string(m + 1)).c_str());
    machines[m].ssl = SSL_new(context_);
    SSL_set_fd(machines[m].ssl, machines[m].fd);
    ASSERT_EQ(SSL_connect(machines[m].ssl), 1) << "machine " << m;
    ASSERT_TRUE(SendRequest(machines[m].ssl, 0, half)) << "machine " << m;
  }
  for (int network = 20; network < 35; ++network) {
    newcomers.fds.push_back(Connect(("127.0." + std::to_string(network) + ".1").c_str()));
  }
  ASSERT_TRUE(AwaitThat([&] { return front_->Held().silent_places == 36u - 16 - 15; }));
  int served = 0;
  for (std::size_t m = 0; m < machines.size(); ++m) {
    if (SendRequest(machines[m].ssl, half, std::string::npos)) {
      served += ReadAnswer(machines[m].ssl).find("\"ok\":true") != std::string::npos ? 1 : 0;
    }
    SSL_free(machines[m].ssl);
    ::close(machines[m].fd);
  }
  EXPECT_EQ(served, 20);
}

// The fixture's fake clock, but the front's handshake threads start their
// work only once the test lets them: until then every handshake step the
// front takes waits for them.
class HandshakesHeld final : public platform::Runtime {
 public:
  explicit HandshakesHeld(std::shared_ptr<platform::FakeRuntime> clock) : clock_(std::move(clock)) {}
  platform::SteadyTime SteadyNow() const override { return clock_->SteadyNow(); }
  platform::SystemTime SystemNow() const override { return clock_->SystemNow(); }
  bool WaitFor(std::chrono::nanoseconds duration, const platform::StopSignal& stop) override {
    return clock_->WaitFor(duration, stop);
  }
  platform::RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    if (name != "cloud-handshake") return clock_->StartThread(std::move(name), std::move(body));
    return clock_->StartThread(std::move(name), [this, body = std::move(body)] {
      {
        std::unique_lock lock(mutex_);
        released_changed_.wait(lock, [this] { return released_; });
      }
      body();
    });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::FakeRuntime> clock_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
};

// A TLS client over memory, so that the test says when its bytes go out and
// sees when the front's first answer came: the kernel's time of arrival of
// the first byte the front sent.
class MemoryClient {
 public:
  MemoryClient(SSL_CTX* context, int fd) : fd_(fd), ssl_(SSL_new(context)) {
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryClient() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // Sends the ClientHello and nothing more.
  bool SendHello() {
    SSL_do_handshake(ssl_);
    return Flush();
  }
  // The ClientHello's bytes, to be sent again on other connections (made
  // without a connection of its own).
  std::string Hello() {
    SSL_do_handshake(ssl_);
    std::string hello;
    char buffer[4096];
    for (int got; (got = BIO_read(out_, buffer, sizeof buffer)) > 0;) hello.append(buffer, static_cast<std::size_t>(got));
    return hello;
  }

  // When the first byte from the front arrived (it is read, and kept for the
  // handshake); 0 when none came.
  static std::int64_t FirstArrival(int fd, std::string* kept) {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, 0) != 1) return 0;
    if (kept) kept->push_back(byte);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(header), sizeof at);
        return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
      }
    }
    return 0;
  }
  std::int64_t FirstArrival() {
    std::string first;
    const std::int64_t at = FirstArrival(fd_, &first);
    BIO_write(in_, first.data(), static_cast<int>(first.size()));
    return at;
  }

  // Finishes the handshake, sends `request` and reads the answer to its end.
  std::string Post(const std::string& request) {
    bool written = false;
    std::string answer;
    for (;;) {
      int result = 1;
      if (!SSL_is_init_finished(ssl_)) {
        result = SSL_do_handshake(ssl_);
      } else if (!written) {
        result = SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
        written = result > 0;
      } else {
        char buffer[4096];
        result = SSL_read(ssl_, buffer, sizeof buffer);
        if (result > 0) answer.append(buffer, static_cast<std::size_t>(result));
      }
      if (!Flush()) return answer;
      if (result > 0) continue;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) return answer;
      char buffer[16384];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return answer;
      BIO_write(in_, buffer, static_cast<int>(got));
    }
  }

 private:
  bool Flush() {
    char buffer[4096];
    for (int got; (got = BIO_read(out_, buffer, sizeof buffer)) > 0;) {
      if (::send(fd_, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return false;
    }
    return true;
  }

  int fd_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Three hundred connections of one address have each sent a whole
// ClientHello, and all wait for the handshake thread; then a machine of
// another /24 sends its own, then a machine of a third (and one more of a
// fourth). Taken by network in turn, the crowd's first step is answered,
// then the first machine's, then the second's, and only after them the rest
// of the crowd's; and the machine's rollup is served.
TEST_F(CloudFrontTest, AMachineOfAnotherNetworkIsTakenBeforeOneAddressesQueuedHandshakes) {
  auto held = std::make_shared<HandshakesHeld>(runtime_);
  struct Release {
    HandshakesHeld& held;
    ~Release() { held.Release(); }
  } release_at_end{*held};
  Start(8192, HttpsFrontOptions().max_held_body_bytes, "127.0.0.1", held, 1, 1);
  const std::string hello = MemoryClient(context_, -1).Hello();
  ASSERT_FALSE(hello.empty());
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (int fd : fds) ::close(fd);
    }
  } crowd;
  constexpr int kCrowd = 300;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.fds.push_back(Connect("127.0.0.1"));
    const int yes = 1;
    ::setsockopt(crowd.fds.back(), SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
    ASSERT_EQ(::send(crowd.fds.back(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  }
  // Each connection's TLS state is counted as its first bytes are read, just
  // before its step is handed to the handshake threads; the one loop reads
  // the connections in the order they came, so once a last one's is
  // counted, the two machines' steps wait too.
  ASSERT_TRUE(AwaitThat([&] { return front_->Held().bytes == kCrowd * kConnectionStateBytes; }));
  MemoryClient machine(context_, Connect("127.0.9.1"));
  ASSERT_TRUE(machine.SendHello());
  MemoryClient second(context_, Connect("127.0.10.1"));
  ASSERT_TRUE(second.SendHello());
  MemoryClient last(context_, Connect("127.0.11.1"));
  ASSERT_TRUE(last.SendHello());
  ASSERT_TRUE(AwaitThat([&] { return front_->Held().bytes == (kCrowd + 3) * kConnectionStateBytes; }));

  held->Release();
  const std::int64_t machine_answered = machine.FirstArrival();
  const std::int64_t second_answered = second.FirstArrival();
  ASSERT_NE(machine_answered, 0);
  int crowd_before_machine = 0;
  int crowd_before_second = 0;
  for (int fd : crowd.fds) {
    const std::int64_t answered = MemoryClient::FirstArrival(fd, nullptr);
    ASSERT_NE(answered, 0);
    crowd_before_machine += answered < machine_answered ? 1 : 0;
    crowd_before_second += answered < second_answered ? 1 : 0;
  }
  EXPECT_EQ(crowd_before_machine, 1);
  EXPECT_EQ(crowd_before_second, 1);
  EXPECT_LT(machine_answered, second_answered);
  EXPECT_NE(machine.Post(Request()).find("\"ok\":true,\"from\":\"127.0.9.0/24\""), std::string::npos);
}

// A handshake on a finite-field group costs the front tens of times one on
// an elliptic curve; a crowd offering only those would make every turn of the
// handshake threads that long. Only the curves a machine's client offers are
// taken.
TEST_F(CloudFrontTest, OnlyEllipticCurveKeyExchangesAreTaken) {
  Start(64);
  struct Case {
    const char* groups;
    bool served;
  };
  const Case cases[] = {
      {"X25519", true},
      {"P-256", true},
      {"P-384", true},
      {"ffdhe2048", false},
      {"ffdhe8192", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SSL_CTX_set1_groups_list(context_, c.groups), 1) << c.groups;
    const std::string answer = Post(Connect("127.0.0.1"));
    EXPECT_EQ(answer.find("\"ok\":true") != std::string::npos, c.served) << c.groups << ": " << answer;
  }
}

}  // namespace
}  // namespace brenmoor::cloud
