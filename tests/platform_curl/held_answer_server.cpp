/*
 * A single thread accepts loopback connections one at a time, reads each request's head, records
 * its path and parks the connection until the batch is full, then answers the whole batch and
 * starts a new one. The path list is shared with callers under the mutex and the stop flag is
 * atomic, while the parked connections belong to the loop alone. Destruction stops and joins the
 * thread, and connections still parked then are closed without an answer.
 */
#include "tests/platform_curl/held_answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace brenmoor::testing {
namespace {

// The request line's path, once the whole head has arrived; empty when the
// peer went away first.
std::string ReadRequestPath(int fd) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // For "GET /rollup HTTP/1.1" the first space is at 3, so the path starts at 4 and ends before
  // the space at 11.
  const std::size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

void SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // One send may take only part of the text, hence the loop; without MSG_NOSIGNAL a client that
    // has gone would raise SIGPIPE and end the test program.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

HeldAnswerServer::HeldAnswerServer(std::size_t hold_count, std::function<void()> on_request)
    : hold_count_(hold_count), on_request_(std::move(on_request)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // The port was left 0 for bind, so the system chose one; it is read back here for Url().
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

HeldAnswerServer::~HeldAnswerServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the close, so the loop never polls a descriptor number that is already closed.
  thread_.join();
  ::close(listen_fd_);
}

std::string HeldAnswerServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HeldAnswerServer::RequestedPaths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void HeldAnswerServer::Loop() {
  std::vector<std::pair<int, std::string>> held;  // connection, path
  while (!stopping_) {
    pollfd listener{listen_fd_, POLLIN, 0};
    // The poll's limit only lets the loop see `stopping_`.
    if (::poll(&listener, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string path = ReadRequestPath(fd);
    if (path.empty()) {
      ::close(fd);
      continue;
    }
    {
      // Recorded before the callback and the answer, so a client that has its answer finds its
      // path listed.
      std::lock_guard lock(mutex_);
      requested_.push_back(path);
    }
    if (on_request_) on_request_();
    held.emplace_back(fd, std::move(path));
    if (held.size() < hold_count_) continue;
    for (const auto& [connection, asked] : held) {
      const std::string body = "answer to " + asked;
      SendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
      ::close(connection);
    }
    held.clear();
  }
  for (const auto& held_connection : held) ::close(held_connection.first);
}

}  // namespace brenmoor::testing
