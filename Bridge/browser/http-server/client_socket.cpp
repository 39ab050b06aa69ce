#include "Bridge/browser/http-server/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brenmoor::service {

ClientSocket::ClientSocket(int fd, std::chrono::milliseconds send_timeout) : fd_(fd), send_timeout_(send_timeout) {}

ClientSocket::~ClientSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClientSocket::SendAll(std::string_view data) {
  std::lock_guard lock(write_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
  while (!data.empty()) {
    // Non-blocking sends with a poll between them bound the whole message by
    // the time-out, however slowly the peer drains its window.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      has_sent_.store(true, std::memory_order_relaxed);
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd writable{fd_, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (writable.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

void ClientSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void ClientSocket::PrepareForStreaming() {
  const int on = 1;
  const int idle_seconds = 30;
  const int interval_seconds = 10;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof(idle_seconds));
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof(interval_seconds));
}

}  // namespace brenmoor::service
