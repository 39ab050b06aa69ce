/*
 * Runs an HTTPS server inside the test process, and holds loopback ports that refuse connections
 * or leave them unanswered. The server's constructor makes a certificate, registers one shared
 * handler, binds, and returns once the accept loop runs on its own thread. Handler and test
 * threads meet only in the recorded requests and the set answers, both guarded by one mutex.
 */
#include "tests/cloud_client/loopback_https_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace brenmoor::testing {

struct LoopbackHttpsServer::Impl {
  Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}
  httplib::SSLServer server;
};

LoopbackHttpsServer::LoopbackHttpsServer() {
  certificate_ = folder_.path() / "cert.pem";
  const auto key = folder_.path() / "key.pem";
  // The address must be in subjectAltName because clients check an IP host against that, not the
  // CN. -nodes leaves the key without a passphrase, so the server can load it unattended.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                              key.string() + "' -out '" + certificate_.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  impl_ = std::make_unique<Impl>(certificate_.string(), key.string());
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Answer answer{404, "{\"error\":\"not found\"}"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({request.method, request.path, request.get_param_value("bucket_key"),
                           request.get_header_value("User-Agent"), request.get_header_value("Content-Type"),
                           request.body});
      // The scan runs on past a match, so the last answer set for a path wins: 200 then 503 gives
      // 503. A path with no entry keeps the 404.
      for (const auto& [path, set] : answers_) {
        if (path == request.path) answer = set;
      }
    }
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Options(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop before the loop runs would be lost and leave the loop running.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // stop() makes listen_after_bind() return, so the join can finish before the members the handler
  // uses are destroyed.
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackHttpsServer::SetAnswer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(path, std::move(answer));
}

std::vector<LoopbackHttpsServer::Request> LoopbackHttpsServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<LoopbackHttpsServer::Request> LoopbackHttpsServer::RequestsTo(const std::string& path) const {
  std::vector<Request> out;
  // Requests() locks and returns a copy; holding mutex_ here as well would deadlock.
  for (const Request& request : Requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

std::string LoopbackHttpsServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

namespace {

// Binds `fd` to a free loopback port, listening with `backlog` when it is
// above 0; the port's number.
int HoldLoopbackPort(int fd, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // getsockname comes last because it replaces port 0 with the number the kernel chose at bind. On
  // failure the descriptor is closed here, since a constructor that throws never reaches its
  // destructor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot hold a loopback port");
  }
  return ntohs(address.sin_port);
}

}  // namespace

RefusingLoopbackPort::RefusingLoopbackPort()
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(HoldLoopbackPort(fd_, 0)) {}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

// fd_ is declared before port_, so the socket exists when HoldLoopbackPort receives it.
SilentLoopbackListener::SilentLoopbackListener()
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), port_(HoldLoopbackPort(fd_, 8)) {}

SilentLoopbackListener::~SilentLoopbackListener() { ::close(fd_); }

}  // namespace brenmoor::testing
