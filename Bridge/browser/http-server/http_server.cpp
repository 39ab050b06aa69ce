#include "Bridge/browser/http-server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Bridge/browser/http-server/http_response.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/request_guard.h"
#include "Bridge/browser/http-server/static_files.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

// How often the accept loop looks at the running flag while no one connects.
constexpr int kAcceptPollMs = 50;
// The pause after an accept failure such as running out of descriptors, so
// that connections in flight can finish and free some.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
// How long a wait for connection threads sleeps before it looks at the
// runtime's clock again; the clock may be a test's.
constexpr auto kConnectionWaitSlice = std::chrono::milliseconds(20);

HttpServerOptions WithRuntime(HttpServerOptions options) {
  if (!options.runtime) options.runtime = platform::SystemRuntime();
  return options;
}

std::string PeerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) ? text : "";
}

// Sets up the loopback listener; -1 (logged) on failure.
int OpenListener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    BRENMOOR_LOG(HttpServer, Error, "Failed to create socket");
    return -1;
  }
  const auto fail = [fd](const std::string& message) {
    BRENMOOR_LOG(HttpServer, Error, message);
    ::close(fd);
    return -1;
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) return fail("Failed to set socket options");
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("Failed to set non-blocking mode");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    return fail("Failed to bind socket to port " + std::to_string(port));
  }
  if (::listen(fd, SOMAXCONN) < 0) return fail("Failed to listen on socket");
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

HttpServer::HttpServer() : HttpServer(HttpServerOptions{}) {}

HttpServer::HttpServer(HttpServerOptions options) : options_(WithRuntime(std::move(options))) {
  RegisterRouteHandlers();
}

HttpServer::~HttpServer() {
  Stop();
  // Stop waits only so long; a handler still busy after that (a slow
  // provider call) returns into this object, which must still be there.
  WaitUntilConnectionsLetGo();
}

bool HttpServer::Start(int port, const std::string& ui_folder) {
  if (running_.load()) {
    BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Start ignored: the server is already running");
    return false;
  }
  ui_root_ = ui_folder;
  const int fd = OpenListener(port);
  if (fd < 0) return false;

  listen_socket_ = fd;
  bound_port_.store(LocalPort(fd), std::memory_order_release);
  stop_ = platform::StopSignal();
  running_.store(true);
  try {
    accept_thread_ = runtime().StartThread("http-accept", [this, stop = stop_] { ServerLoop(stop); });
    heartbeat_thread_ = runtime().StartThread("http-heartbeat", [this, stop = stop_] { HeartbeatLoop(stop); });
  } catch (const std::system_error& e) {
    BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Failed to start server threads: ") + e.what());
    Stop();
    return false;
  }
  SubscribeToUpdates();
  return true;
}

void HttpServer::Stop() {
  // First, so that no update event reaches a server that is going away.
  UnsubscribeFromUpdates();
  running_.store(false);
  stop_.Request();

  stream_clients_.CloseAll();
  update_clients_.CloseAll();
  {
    std::lock_guard lock(cache_mutex_);
    last_telemetry_json_.clear();
  }

  accept_thread_.Join();
  if (listen_socket_ >= 0) {
    ::close(listen_socket_);
    listen_socket_ = -1;
  }
  heartbeat_thread_.Join();

  WaitForConnections();
  // A stream opened while the stop was under way.
  stream_clients_.CloseAll();
  update_clients_.CloseAll();
  bound_port_.store(0, std::memory_order_release);
}

void HttpServer::SetGrpcBridge(GrpcBridge* bridge) { bridge_.store(bridge, std::memory_order_release); }

std::string HttpServer::GetPendingActiveView() {
  std::lock_guard lock(view_mutex_);
  return pending_view_;
}

void HttpServer::SetRouteHandler(RouteId route, RouteHandler handler) {
  route_handlers_[static_cast<std::size_t>(route)] = std::move(handler);
}

void HttpServer::SetIdentityReader(std::function<IdentityState()> reader) { identity_reader_ = std::move(reader); }

std::size_t HttpServer::RequestsInFlight() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

void HttpServer::ServerLoop(platform::StopSignal stop) {
  while (running_.load()) {
    pollfd listener{listen_socket_, POLLIN, 0};
    const int ready = ::poll(&listener, 1, kAcceptPollMs);
    if (ready <= 0) continue;
    const int fd = ::accept4(listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      if (!running_.load()) break;
      BRENMOOR_LOG(HttpServer, Error, "Failed to accept client connection: " + std::to_string(error));
      runtime().WaitFor(kAcceptRetryPause, stop);
      continue;
    }

    auto client = std::make_shared<ClientSocket>(fd, options_.send_timeout, options_.runtime);
    const std::optional<std::uint64_t> id = AdmitConnection(client);
    if (!id) {
      BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Too many requests in flight; answering 503");
      SendResponse(*client, 503, "application/json", ErrorJson("Server busy"));
      continue;
    }
    try {
      // Detached: Stop and the destructor wait for the connection through
      // its entry in connections_, which it removes as its last use of us.
      runtime().StartThread("http-conn", [this, id = *id, client]() mutable { RunConnection(id, std::move(client)); })
          .Detach();
    } catch (const std::system_error& e) {
      BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Failed to create connection thread: ") + e.what());
      FinishConnection(*id);
      SendResponse(*client, 503, "application/json", ErrorJson("Server busy"));
    }
  }
}

std::optional<std::uint64_t> HttpServer::AdmitConnection(const std::shared_ptr<ClientSocket>& client) {
  std::lock_guard lock(connections_mutex_);
  if (connections_.size() >= options_.max_requests_in_flight) return std::nullopt;
  const std::uint64_t id = next_connection_id_++;
  connections_.emplace(id, Connection{client, {}});
  return id;
}

void HttpServer::FinishConnection(std::uint64_t id) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(id);
  connections_done_.notify_all();
}

void HttpServer::RunConnection(std::uint64_t id, std::shared_ptr<ClientSocket> client) {
  {
    std::lock_guard lock(connections_mutex_);
    if (const auto found = connections_.find(id); found != connections_.end()) {
      found->second.thread = std::this_thread::get_id();
    }
  }
  try {
    HandleClient(client);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Exception in connection thread: " + brenmoor::text::EscapeControlBytes(e.what()));
  } catch (...) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Unknown exception in connection thread");
  }
  // The last use of the server by this thread: Stop may destroy it as soon
  // as the connection is finished. The socket itself closes when `client`,
  // possibly its last holder, goes out of scope.
  FinishConnection(id);
}

template <typename Done>
bool HttpServer::WaitForConnectionsUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                                         Done done) {
  const platform::SteadyTime deadline = runtime().SteadyNow() + limit;
  while (!done()) {
    if (runtime().SteadyNow() >= deadline) return false;
    connections_done_.wait_for(lock, kConnectionWaitSlice);
  }
  return true;
}

void HttpServer::WaitForConnections() {
  std::unique_lock lock(connections_mutex_);
  // Wake threads blocked reading or writing; handlers busy elsewhere finish on their own.
  for (const auto& [id, connection] : connections_) {
    if (const auto client = connection.client.lock()) client->Shutdown();
  }
  if (!WaitForConnectionsUntil(lock, options_.stop_wait, [this] { return connections_.empty(); })) {
    BRENMOOR_LOG(HttpServer, Error,
                 "[HTTP] " + std::to_string(connections_.size()) + " connection threads still running after stop");
  }
}

void HttpServer::WaitUntilConnectionsLetGo() {
  // A connection thread that is itself destroying the server (a stop made on
  // it) is not waited for: it would wait for itself.
  const std::thread::id self = std::this_thread::get_id();
  const auto only_self_left = [this, self] {
    return std::all_of(connections_.begin(), connections_.end(),
                       [self](const auto& entry) { return entry.second.thread == self; });
  };
  std::unique_lock lock(connections_mutex_);
  if (!WaitForConnectionsUntil(lock, options_.stop_wait, only_self_left)) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Waiting for connection threads before the server is destroyed");
    connections_done_.wait(lock, only_self_left);
  }
}

void HttpServer::HandleClient(const std::shared_ptr<ClientSocket>& client) {
  RequestReadResult read =
      ReadHttpRequest(client->fd(), options_.max_request_bytes, options_.receive_timeout, runtime());
  switch (read.status) {
    case RequestReadStatus::Complete:
      break;
    case RequestReadStatus::TooLarge:
      SendResponse(*client, 413, "application/json", ErrorJson("Request too large"));
      return;
    case RequestReadStatus::BadRequest:
      SendResponse(*client, 400, "application/json", ErrorJson("Bad request"));
      return;
    case RequestReadStatus::Closed:
    case RequestReadStatus::TimedOut:
      return;
  }
  HttpRequest& request = read.request;
  request.peer_address = PeerAddress(client->fd());

  switch (CheckLoopbackRequest(request, BoundPort())) {
    case RequestGuardVerdict::Allowed:
      break;
    case RequestGuardVerdict::MissingHost:
      SendResponse(*client, 400, "application/json", ErrorJson("Missing Host header"));
      return;
    case RequestGuardVerdict::DuplicateHost:
      SendResponse(*client, 400, "application/json", ErrorJson("More than one Host header"));
      return;
    case RequestGuardVerdict::ForeignHost:
    case RequestGuardVerdict::ForeignOrigin:
      BRENMOOR_LOG(HttpServer, Warn,
                   "[HTTP] Refused request for " + brenmoor::text::EscapeControlBytes(request.path) + " from a foreign host or origin");
      SendResponse(*client, 403, "application/json", ErrorJson("Forbidden"));
      return;
  }

  if (request.method == "OPTIONS") {
    client->SendAll(kPreflightResponse);
    return;
  }
  const RouteId route = ChooseRoute(request.method, request.path, [this] {
    return identity_reader_ ? identity_reader_() : ReadIdentityState();
  });
  Dispatch(route, client, request);
}

void HttpServer::Dispatch(RouteId route, const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  if (route == RouteId::ApiStream) {
    BRENMOOR_LOG(HttpServer, Info, "HTTP <- IN [SSE Stream] from " + request.peer_address);
  } else if (route == RouteId::ApiSetView) {
    BRENMOOR_LOG(HttpServer, Info, "HTTP <- IN [Set View]");
  }
  const RouteHandler& handler = route_handlers_[static_cast<std::size_t>(route)];
  try {
    if (!handler) {
      AnswerServiceNotAvailable(client, request);
      return;
    }
    handler(client, request);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error,
                 "[HTTP] Exception in " + std::string(RouteName(route)) + " handler: " + brenmoor::text::EscapeControlBytes(e.what()));
    if (!client->HasSent()) SendResponse(*client, 500, "application/json", ErrorJson(e.what()));
  } catch (...) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Unknown exception in " + std::string(RouteName(route)) + " handler");
    if (!client->HasSent()) SendResponse(*client, 500, "application/json", ErrorJson("Internal Server Error"));
  }
}

void HttpServer::SendResponse(ClientSocket& client, int status, const std::string& content_type,
                              const std::string& body) {
  // A client that went away simply misses its answer.
  client.SendAll(BuildResponse(status, content_type, body));
}

void HttpServer::ServeStaticFile(ClientSocket& client, const std::string& file_path) {
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec) || std::filesystem::is_directory(file_path, ec)) {
    SendResponse(client, 404, "text/plain", "Not Found");
    return;
  }
  const std::string content = ReadFileContents(file_path);
  if (content.empty()) {
    const auto size = std::filesystem::file_size(file_path, ec);
    if (ec) {
      // Vanished since it was looked up.
      SendResponse(client, 404, "text/plain", "Not Found");
      return;
    }
    if (size != 0) {
      SendResponse(client, 500, "text/plain", "Internal Server Error");
      return;
    }
  }
  SendResponse(client, 200, GetMimeType(file_path), content);
}

std::string HttpServer::GetMimeType(const std::string& path) { return MimeTypeForPath(path); }

}  // namespace brenmoor::service
