#include "Bridge/browser/grpc-server/connection_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "Bridge/browser/grpc-server/service_log.h"
#include "Platform/net_tables/net_tables.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;

ConnectionLimits ConnectionLimits::ForDescriptorLimit(int limit) {
  ConnectionLimits limits;
  limits.descriptor_limit = limit;
  limits.descriptor_reserve = std::max(limit / 4, std::min(256, limit / 2));
  limits.max_connections = std::clamp(limit / 8, 32, 1024);
  limits.max_per_owner = std::max(4, limits.max_connections / 16);
  return limits;
}

namespace {

// The pause after an accept failure such as running out of descriptors, so
// that connections that end meanwhile free some.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr int kBacklog = 128;
constexpr int kAcceptsPerWake = 64;
// The limit taken for an unlimited or huge one: the figures derived from it
// are at their caps by then.
constexpr int kLargestLimit = 1 << 20;

// What an HTTP/2 client sends first: the preface, then a SETTINGS frame
// (9 bytes of header, a payload of 6-byte settings) on stream 0.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kFrameHeader = 9;
constexpr std::uint8_t kSettingsFrame = 0x4;
constexpr std::uint8_t kAckFlag = 0x1;
// No frame may be larger before the server has sent its own settings.
constexpr int kLargestFirstFrame = 16384;
constexpr int kPrefaceAndHeader = static_cast<int>(kClientPreface.size()) + kFrameHeader;
// A line about closed connections at most this often.
constexpr auto kReportEvery = std::chrono::seconds(60);
// A full look over the handed connections for closed ones at most this
// often on the runtime's clock; an account's own few are looked at each
// time it reaches its share.
constexpr auto kFullSweepEvery = std::chrono::milliseconds(100);
// The clock thread's pause while no connection waits for its preface.
constexpr auto kIdleClock = std::chrono::hours(24);

// What the bytes at the start of a connection tell: the preface and SETTINGS
// are all there, more must come (`wanted` bytes in all), or it is no HTTP/2
// client.
struct PrefaceCheck {
  enum class Verdict { kComplete, kIncomplete, kWrong } verdict;
  int wanted = 0;
};

PrefaceCheck CheckPreface(std::string_view bytes) {
  const std::size_t compared = std::min(bytes.size(), kClientPreface.size());
  if (bytes.substr(0, compared) != kClientPreface.substr(0, compared)) return {PrefaceCheck::Verdict::kWrong};
  if (bytes.size() < static_cast<std::size_t>(kPrefaceAndHeader)) {
    return {PrefaceCheck::Verdict::kIncomplete, kPrefaceAndHeader};
  }
  const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::size_t at = kClientPreface.size();
  const int length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
  const std::uint32_t stream =
      ((byte(at + 5) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8)) & 0x7FFFFFFFu;
  if (byte(at + 3) != kSettingsFrame || (byte(at + 4) & kAckFlag) != 0 || stream != 0 || length % 6 != 0 ||
      length > kLargestFirstFrame) {
    return {PrefaceCheck::Verdict::kWrong};
  }
  const int wanted = kPrefaceAndHeader + length;
  if (bytes.size() < static_cast<std::size_t>(wanted)) return {PrefaceCheck::Verdict::kIncomplete, wanted};
  return {PrefaceCheck::Verdict::kComplete, wanted};
}

// The descriptors this process holds: the kernel gives their count as the
// size of /proc/self/fd (since Linux 6.2); before that, -1.
int OpenDescriptors() {
  struct stat folder {};
  if (::stat("/proc/self/fd", &folder) != 0 || folder.st_size <= 0) return -1;
  return static_cast<int>(folder.st_size);
}

ino_t InodeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

// Readiness only once `bytes` have arrived (or the peer closed): a client
// that sends its preface in pieces does not wake the poll for each. A new
// connection wakes it with its first byte, so that anything but a preface
// is closed at once, however short.
void WakeAt(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

struct HostAndPort {
  std::string host;
  std::string port;
};

std::optional<HostAndPort> SplitAddress(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    return HostAndPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return HostAndPort{address.substr(0, colon), address.substr(colon + 1)};
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

void SetPort(sockaddr_storage& address, int port) {
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

// A listening socket on `address`; `in_use` tells that another socket holds
// it. `dual_stack` takes IPv4 clients on an IPv6 wildcard too.
platform::UniqueFd Listen(const sockaddr_storage& address, socklen_t length, bool dual_stack, bool& in_use) {
  platform::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  const int one = 1;
  // A restart finds the port while the last run's connections wait out
  // TIME_WAIT; with no SO_REUSEPORT, a running listener still refuses it.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.ss_family == AF_INET6) {
    const int v6_only = dual_stack ? 0 : 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    in_use = in_use || errno == EADDRINUSE;
    return {};
  }
  if (::listen(fd.get(), kBacklog) != 0) return {};
  return fd;
}

}  // namespace

std::unique_ptr<ConnectionListener> ConnectionListener::Open(const std::string& address, ConnectionLimits limits) {
  const std::optional<HostAndPort> parts = SplitAddress(address);
  if (!parts) return nullptr;
  char* end = nullptr;
  const unsigned long port = std::strtoul(parts->port.c_str(), &end, 10);
  if (parts->port.empty() || *end != '\0' || port > 65535) return nullptr;

  std::unique_ptr<ConnectionListener> listener(new ConnectionListener());
  bool in_use = false;
  const auto bound_port = [](const platform::UniqueFd& fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    return ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? PortOf(bound) : 0;
  };
  if (parts->host.empty() || parts->host == "0.0.0.0" || parts->host == "::") {
    sockaddr_storage any{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(any);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    platform::UniqueFd fd = Listen(any, sizeof(sockaddr_in6), true, in_use);
    if (!fd && !in_use) {
      // A machine without IPv6.
      sockaddr_storage any4{};
      auto& v4 = reinterpret_cast<sockaddr_in&>(any4);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      fd = Listen(any4, sizeof(sockaddr_in), false, in_use);
    }
    if (!fd) return nullptr;
    listener->port_ = bound_port(fd);
    listener->listeners_.push_back(std::move(fd));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parts->host.c_str(), nullptr, &hints, &found) != 0) return nullptr;
    int chosen = static_cast<int>(port);
    std::vector<std::string> seen;
    for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
      if (item->ai_family != AF_INET && item->ai_family != AF_INET6) continue;
      const std::string key(reinterpret_cast<const char*>(item->ai_addr), item->ai_addrlen);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      sockaddr_storage one{};
      std::memcpy(&one, item->ai_addr, item->ai_addrlen);
      // Every address of the name on the port the first was given.
      SetPort(one, chosen);
      platform::UniqueFd fd = Listen(one, item->ai_addrlen, false, in_use);
      if (!fd) continue;
      if (chosen == 0) chosen = bound_port(fd);
      listener->listeners_.push_back(std::move(fd));
    }
    ::freeaddrinfo(found);
    if (in_use || listener->listeners_.empty()) return nullptr;
    listener->port_ = chosen;
  }
  listener->wake_ = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!listener->wake_ || listener->port_ == 0) return nullptr;
  int descriptor_limit = limits.descriptor_limit;
  if (descriptor_limit <= 0) {
    rlimit files{};
    descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(kLargestLimit)
                           ? static_cast<int>(files.rlim_cur)
                           : kLargestLimit;
  }
  const ConnectionLimits derived = ConnectionLimits::ForDescriptorLimit(descriptor_limit);
  limits.descriptor_limit = descriptor_limit;
  if (limits.descriptor_reserve <= 0) limits.descriptor_reserve = derived.descriptor_reserve;
  if (limits.max_connections <= 0) limits.max_connections = derived.max_connections;
  if (limits.max_per_owner <= 0) limits.max_per_owner = derived.max_per_owner;
  if (limits.kept_accounts.empty()) limits.kept_accounts = StreamPlaces::ServiceAccounts();
  if (!limits.open_descriptors) limits.open_descriptors = OpenDescriptors;
  if (!limits.peer_account) limits.peer_account = platform::ConnectionPeerAccount;
  const int total = limits.max_connections;
  // Remote networks together take at most half, and everyone but root and
  // the service's account leaves an eighth: the desktop host on this
  // machine finds room whoever floods the port.
  listener->places_ = std::make_unique<StreamPlaces>(total, limits.max_per_owner, total / 2, limits.max_per_owner,
                                                     std::max(1, total / 8), limits.kept_accounts);
  listener->limits_ = std::move(limits);
  return listener;
}

ConnectionListener::~ConnectionListener() { Stop(); }

void ConnectionListener::Start(platform::Runtime& runtime, std::function<void(int fd)> accepted) {
  runtime_ = &runtime;
  accepted_ = std::move(accepted);
  thread_ = runtime.StartThread("grpc-accept", [this, stop = stop_] { AcceptLoop(stop); });
  clock_thread_ = runtime.StartThread("grpc-preface", [this, stop = stop_] { ClockLoop(stop); });
}

void ConnectionListener::Stop() {
  stop_.Request();
  {
    std::lock_guard lock(mutex_);
    clock_wake_.Request();
  }
  WakeAcceptLoop();
  clock_thread_.Join();
  thread_.Join();
  listeners_.clear();
  // Nobody polls them now; gRPC never saw them.
  waiting_.clear();
}

void ConnectionListener::WakeAcceptLoop() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

std::optional<StreamPeer> ConnectionListener::PeerOf(std::string_view grpc_peer) const {
  if (grpc_peer.rfind("fd:", 0) != 0) return std::nullopt;
  const std::string number(grpc_peer.substr(3));
  char* end = nullptr;
  const long fd = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || fd < 0 || fd > INT32_MAX) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = handed_.find(static_cast<int>(fd));
  // The number names the connection handed over only while gRPC holds it:
  // once closed, the number may name anything opened since.
  if (found == handed_.end() || InodeOf(static_cast<int>(fd)) != found->second.inode) return std::nullopt;
  return found->second.peer;
}

int ConnectionListener::WaitingConnections() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const Waiting& item : waiting_) count += item.fd ? 1 : 0;
  return count;
}

int ConnectionListener::HandedConnections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handed_.size());
}

void ConnectionListener::ClockLoop(platform::StopSignal stop) {
  while (true) {
    platform::StopSignal wake;
    std::optional<platform::SteadyTime> earliest;
    {
      std::lock_guard lock(mutex_);
      if (stop.Requested()) break;
      clock_wake_ = platform::StopSignal();
      wake = clock_wake_;
      if (!overdue_) {
        for (const Waiting& item : waiting_) {
          if (item.fd && (!earliest || item.deadline < *earliest)) earliest = item.deadline;
        }
      }
    }
    // Deadlines only come later than those already waiting, so the accept
    // thread wakes this pause only when the first connection starts to
    // wait, or when it has closed the overdue ones.
    if (!earliest) {
      runtime_->WaitFor(kIdleClock, wake);
      continue;
    }
    if (!runtime_->WaitUntil(*earliest, wake)) continue;
    {
      std::lock_guard lock(mutex_);
      overdue_ = true;
    }
    WakeAcceptLoop();
  }
}

void ConnectionListener::NoteClosed(Closed why) {
  ++closed_counts_[static_cast<int>(why)];
  const platform::SteadyTime now = runtime_->SteadyNow();
  if (last_report_ && now - *last_report_ < kReportEvery) return;
  last_report_ = now;
  static constexpr const char* kReasons[] = {
      "sent no HTTP/2 preface within the time-out", "sent no HTTP/2 client preface",
      "met too few free descriptors", "found the share of their account or network taken"};
  std::string line = "gRPC port: closed connections since the last report:";
  const char* separator = " ";
  for (int i = 0; i < static_cast<int>(Closed::kCount); ++i) {
    if (closed_counts_[i] == 0) continue;
    line += separator + std::to_string(closed_counts_[i]) + " " + kReasons[i];
    separator = ", ";
    closed_counts_[i] = 0;
  }
  LogService(LogLevel::Warn, line);
}

void ConnectionListener::ForgetClosed(const std::string* key) {
  std::lock_guard lock(mutex_);
  for (auto item = handed_.begin(); item != handed_.end();) {
    if (key != nullptr && item->second.holder.key != *key) {
      ++item;
      continue;
    }
    if (InodeOf(item->first) == item->second.inode) {
      ++item;
      continue;
    }
    places_->Give(item->second.holder);
    item = handed_.erase(item);
  }
}

bool ConnectionListener::AcceptOne(int listening_fd) {
  platform::UniqueFd fd(::accept4(listening_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) return true;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    LogService(LogLevel::Error, "gRPC accept failed: " + std::string(std::strerror(error)));
    runtime_->WaitFor(kAcceptRetryPause, stop_);
    return false;
  }
  // The lowest free number is given out: one this high means at least that
  // many are open, even where the kernel does not count them.
  const int open = std::max(limits_.open_descriptors(), fd.get() + 1);
  if (limits_.descriptor_limit - open < limits_.descriptor_reserve) {
    NoteClosed(Closed::kReserve);
    return true;
  }
  {
    // A number gRPC held before is free again only because gRPC closed
    // that connection.
    std::lock_guard lock(mutex_);
    if (const auto old = handed_.find(fd.get()); old != handed_.end()) {
      places_->Give(old->second.holder);
      handed_.erase(old);
    }
  }
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t ours_length = sizeof ours;
  socklen_t theirs_length = sizeof theirs;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
      ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0) {
    return true;
  }
  // The one look-up of the client's account for the connection's life.
  StreamPeer peer = DescribeConnection(theirs, limits_.peer_account(ours, theirs));
  StreamPeer counted = peer;
  if (!peer.local) counted.address = RemoteNetworkOf(theirs);
  StreamPlaces::Holder holder;
  StreamPlaces::Refusal refusal = places_->Take(counted, holder);
  if (refusal != StreamPlaces::Refusal::kNone) {
    // Connections gRPC closed still hold their places until looked at.
    const bool own_share = refusal == StreamPlaces::Refusal::kAccountShareTaken ||
                           refusal == StreamPlaces::Refusal::kUnknownShareTaken ||
                           refusal == StreamPlaces::Refusal::kPeerShareTaken;
    const platform::SteadyTime now = runtime_->SteadyNow();
    if (own_share) {
      const std::string key = peer.local ? (peer.account ? std::to_string(*peer.account) : "unknown") : counted.address;
      ForgetClosed(&key);
    } else if (!last_full_sweep_ || now - *last_full_sweep_ >= kFullSweepEvery) {
      last_full_sweep_ = now;
      ForgetClosed(nullptr);
    }
    refusal = places_->Take(counted, holder);
  }
  if (refusal != StreamPlaces::Refusal::kNone) {
    NoteClosed(Closed::kShare);
    return true;
  }
  // As gRPC sets its own connections: a stream's small messages go out
  // at once.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(mutex_);
  const bool first = std::none_of(waiting_.begin(), waiting_.end(), [](const Waiting& item) { return bool(item.fd); });
  waiting_.push_back(Waiting{std::move(fd), runtime_->SteadyNow() + limits_.preface_timeout, std::move(peer),
                             std::move(holder), kPrefaceAndHeader});
  if (first) clock_wake_.Request();
  return true;
}

bool ConnectionListener::ExamineWaiting(std::size_t index, short events) {
  Waiting& item = waiting_[index];
  std::string bytes(static_cast<std::size_t>(item.wanted), '\0');
  ssize_t peeked = 0;
  do {
    peeked = ::recv(item.fd.get(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  bool complete = false;
  if (peeked > 0) {
    bytes.resize(static_cast<std::size_t>(peeked));
    const PrefaceCheck check = CheckPreface(bytes);
    // A client that has shut its side will send no more: left waiting, its
    // connection would stay readable and wake the poll without pause until
    // the time-out.
    const bool finished = (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (check.verdict == PrefaceCheck::Verdict::kIncomplete && !finished) {
      item.wanted = check.wanted;
      WakeAt(item.fd.get(), check.wanted);
      return false;
    }
    if (check.verdict == PrefaceCheck::Verdict::kWrong) NoteClosed(Closed::kNotHttp2);
    complete = check.verdict == PrefaceCheck::Verdict::kComplete;
  }
  // Otherwise the client left, or the connection failed, before it said
  // all of it.
  std::lock_guard lock(mutex_);
  if (!complete) {
    places_->Give(item.holder);
    item.fd.Reset();
    return false;
  }
  WakeAt(item.fd.get(), 1);
  const int fd = item.fd.Release();
  handed_[fd] = Handed{InodeOf(fd), std::move(item.peer), std::move(item.holder)};
  return true;
}

void ConnectionListener::CloseOverdue() {
  const platform::SteadyTime now = runtime_->SteadyNow();
  int closed = 0;
  {
    std::lock_guard lock(mutex_);
    overdue_ = false;
    for (Waiting& item : waiting_) {
      if (!item.fd || item.deadline > now) continue;
      places_->Give(item.holder);
      item.fd.Reset();
      ++closed;
    }
    clock_wake_.Request();
  }
  for (int i = 0; i < closed; ++i) NoteClosed(Closed::kSilent);
}

void ConnectionListener::AcceptLoop(platform::StopSignal stop) {
  std::vector<pollfd> watched;
  while (!stop.Requested()) {
    // The listening sockets, the wake-up, then each waiting connection.
    watched.clear();
    for (const platform::UniqueFd& fd : listeners_) watched.push_back(pollfd{fd.get(), POLLIN, 0});
    watched.push_back(pollfd{wake_.get(), POLLIN, 0});
    const std::size_t first_waiting = watched.size();
    {
      std::lock_guard lock(mutex_);
      std::erase_if(waiting_, [](const Waiting& item) { return !item.fd; });
      for (const Waiting& item : waiting_) watched.push_back(pollfd{item.fd.get(), POLLIN | POLLRDHUP, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      LogService(LogLevel::Error, "gRPC accept: poll failed: " + std::string(std::strerror(errno)));
      runtime_->WaitFor(kAcceptRetryPause, stop);
      continue;
    }
    if (stop.Requested()) break;
    // The waiting connections first: those handed over make room for the
    // ones accepted next.
    for (std::size_t i = first_waiting; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      if (ExamineWaiting(i - first_waiting, watched[i].revents)) accepted_(fd);
    }
    if (watched[first_waiting - 1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake_.get(), &count, sizeof count);
      bool overdue = false;
      {
        std::lock_guard lock(mutex_);
        overdue = overdue_;
      }
      if (overdue) CloseOverdue();
    }
    // A few at a time, so that a flood's queue drains without a poll over
    // every waiting connection for each.
    for (std::size_t i = 0; i + 1 < first_waiting && !stop.Requested(); ++i) {
      if (watched[i].revents == 0) continue;
      for (int n = 0; n < kAcceptsPerWake && !stop.Requested() && AcceptOne(watched[i].fd); ++n) {
      }
    }
  }
}

}  // namespace brenmoor::service
