#include "Bridge/browser/grpc-server/connection_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "Bridge/browser/grpc-server/service_log.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;

namespace {

// The pause after an accept failure such as running out of descriptors, so
// that connections that end meanwhile free some.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr int kBacklog = 128;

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

std::unique_ptr<ConnectionListener> ConnectionListener::Open(const std::string& address) {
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
  return listener;
}

ConnectionListener::~ConnectionListener() { Stop(); }

void ConnectionListener::Start(platform::Runtime& runtime, std::function<void(int fd)> accepted) {
  runtime_ = &runtime;
  accepted_ = std::move(accepted);
  thread_ = runtime.StartThread("grpc-accept", [this, stop = stop_] { AcceptLoop(stop); });
}

void ConnectionListener::Stop() {
  stop_.Request();
  if (wake_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }
  thread_.Join();
  listeners_.clear();
}

void ConnectionListener::AcceptLoop(platform::StopSignal stop) {
  std::vector<pollfd> watched;
  for (const platform::UniqueFd& fd : listeners_) watched.push_back(pollfd{fd.get(), POLLIN, 0});
  watched.push_back(pollfd{wake_.get(), POLLIN, 0});
  while (!stop.Requested()) {
    for (pollfd& item : watched) item.revents = 0;
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      LogService(LogLevel::Error, "gRPC accept: poll failed: " + std::string(std::strerror(errno)));
      runtime_->WaitFor(kAcceptRetryPause, stop);
      continue;
    }
    for (std::size_t i = 0; i + 1 < watched.size() && !stop.Requested(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
        LogService(LogLevel::Error, "gRPC accept failed: " + std::string(std::strerror(error)));
        runtime_->WaitFor(kAcceptRetryPause, stop);
        continue;
      }
      // As gRPC sets its own connections: a stream's small messages go out
      // at once.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_(fd);
    }
  }
}

}  // namespace brenmoor::service
