/*
 * Runs a small HTTP server for tests on one background thread, which accepts a connection, reads
 * the request head, looks up the answer by path and writes it back. The constructor binds the port
 * and starts that thread, so a URL is usable as soon as the object exists. Configured answers and
 * the log of requested paths are shared with the calling thread under the mutex. The list of
 * connections held open has no lock: the server thread alone uses it until the destructor has
 * joined that thread.
 */
#include "tests/update/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brenmoor::testing {
namespace {

void SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::size_t hold_count, std::function<void()> on_request)
    : hold_count_(hold_count), on_request_(std::move(on_request)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses the listening socket at once.
  thread_ = std::thread([this] { Loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The flag is set before the shutdown so that a woken loop sees it. Descriptors are closed only
  // after the join, when the loop can no longer use them.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  for (const OpenConnection& connection : open_) ::close(connection.fd);
}

void LoopbackHttpServer::Serve(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

void LoopbackHttpServer::ServeFolder(const std::string& prefix, const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Answer answer;
    answer.body.assign(std::istreambuf_iterator<char>(in), {});
    // Prefix "/feed" and file "a.zip" give the key "/feed/a.zip". Contents are read now, so later
    // changes on disk are not served.
    Serve(prefix + "/" + entry.path().filename().string(), answer);
  }
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::RequestedPaths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void LoopbackHttpServer::Loop() {
  struct Held {
    int connection;
    std::string text;
    bool hold_open;
    std::chrono::milliseconds drip_every;
  };
  std::vector<Held> held;
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    for (OpenConnection& connection : open_) {
      if (connection.drip_every.count() == 0 || now < connection.next_drip) continue;
      SendAll(connection.fd, "x");
      connection.next_drip = now + connection.drip_every;
    }
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop return to due drips and the stop flag when no client connects.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t first_space = request.find(' ');
    const std::size_t second_space = request.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) yields "/a". A query string
    // stays part of the path.
    const std::string path = first_space == std::string::npos ? std::string()
                                                              : request.substr(first_space + 1, second_space - first_space - 1);
    Answer answer{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(path);
      if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonOf(answer.status) + "\r\n";
    if (answer.send_length) {
      head += "Content-Length: " + std::to_string(answer.content_length.value_or(answer.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    // Called with the mutex free, so the callback may call Serve; this request's answer is already
    // copied and does not change.
    if (on_request_) on_request_();
    held.push_back({client, head + answer.body, answer.hold_open, answer.drip_every});
    // With a hold count of 3, two requests wait here and the third releases all; the next batch
    // starts from zero.
    if (held.size() < hold_count_) continue;
    for (const Held& one : held) {
      SendAll(one.connection, one.text);
      if (one.hold_open) {
        open_.push_back({one.connection, one.drip_every, std::chrono::steady_clock::now() + one.drip_every});
        continue;
      }
      ::shutdown(one.connection, SHUT_WR);
      ::close(one.connection);
    }
    held.clear();
  }
  // A batch still incomplete at shutdown is closed without an answer.
  for (const Held& waiting : held) ::close(waiting.connection);
}

}  // namespace brenmoor::testing
