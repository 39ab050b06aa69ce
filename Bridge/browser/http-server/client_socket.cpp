#include "Bridge/browser/http-server/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace brenmoor::service {
namespace {

// The longest a blocked send waits before it looks at the runtime's clock
// again: the clock may be a test's, which moves only when the test says so.
constexpr std::chrono::milliseconds kWaitSlice{50};

}  // namespace

ClientSocket::ClientSocket(int fd, std::chrono::milliseconds send_timeout, std::shared_ptr<platform::Runtime> runtime)
    : fd_(fd), send_timeout_(send_timeout), runtime_(runtime ? std::move(runtime) : platform::SystemRuntime()) {}

ClientSocket::~ClientSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClientSocket::SendAll(std::string_view data) { return SendAll(data, {}); }

bool ClientSocket::SendAll(std::string_view head, std::string_view body) {
  std::lock_guard lock(write_mutex_);
  const platform::SteadyTime deadline = runtime_->SteadyNow() + send_timeout_;
  while (!head.empty() || !body.empty()) {
    // Non-blocking sends with a poll between them bound the whole message by
    // the time-out, however slowly the peer drains its window.
    iovec parts[2];
    int count = 0;
    if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
    if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      has_sent_.store(true, std::memory_order_relaxed);
      std::size_t taken = static_cast<std::size_t>(sent);
      const std::size_t from_head = std::min(taken, head.size());
      head.remove_prefix(from_head);
      body.remove_prefix(taken - from_head);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - runtime_->SteadyNow());
    if (left.count() <= 0) return false;
    pollfd writable{fd_, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (writable.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

std::optional<std::size_t> ClientSocket::SendSome(std::string_view data) {
  std::lock_guard lock(write_mutex_);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t sent = ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      has_sent_.store(true, std::memory_order_relaxed);
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return written;
}

bool ClientSocket::PeerHasLeft() const {
  pollfd peer{fd_, POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) <= 0) return false;
  return (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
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
  // The kernel would otherwise hold megabytes for a loopback peer that
  // stops reading (its send buffer starts large there): minutes of
  // kilobyte-sized snapshots before the stream's own queue, and the rule
  // that drops a client that fell behind, even begin to count.
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kStreamSendBufferBytes, sizeof(kStreamSendBufferBytes));
}

}  // namespace brenmoor::service
