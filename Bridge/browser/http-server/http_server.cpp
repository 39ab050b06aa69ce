#include "Bridge/browser/http-server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The accept thread's keys of the listener and of the stop event.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
// How long the accept thread sleeps at most while a request is arriving,
// before it looks at the runtime's clock for deadlines again; with nothing
// arriving it sleeps until something happens.
constexpr long long kDeadlineLookMs = 50;
// Connections taken from the listener in one go, so that reading the ones
// already there is never put off for long.
constexpr int kAcceptBatch = 64;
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

std::string AddressText(const sockaddr_in& peer) {
  if (peer.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) ? text : "";
}

// Sets up the loopback listener; -1 (logged) on failure.
int OpenListener(int port, int defer_accept_seconds) {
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
  if (defer_accept_seconds > 0) {
    // Best effort: without it connections are only taken a little earlier.
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_accept_seconds, sizeof(defer_accept_seconds));
  }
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

std::string HttpServer::UiRoot() const {
  std::lock_guard lock(ui_root_mutex_);
  return ui_root_;
}

void HttpServer::SetUiRoot(std::string folder) {
  std::lock_guard lock(ui_root_mutex_);
  ui_root_ = std::move(folder);
}

bool HttpServer::Start(int port, const std::string& ui_folder) {
  if (running_.load()) {
    BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Start ignored: the server is already running");
    return false;
  }
  SetUiRoot(ui_folder);
  const int fd = OpenListener(port, options_.defer_accept_seconds);
  if (fd < 0) return false;

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Failed to create the stop event");
    ::close(fd);
    return false;
  }
  listen_socket_ = fd;
  bound_port_.store(LocalPort(fd), std::memory_order_release);
  stop_ = platform::StopSignal();
  {
    std::lock_guard lock(connections_mutex_);
    pool_open_ = true;
  }
  running_.store(true);
  try {
    accept_thread_ = runtime().StartThread("http-accept", [this, stop = stop_] { ServerLoop(stop); });
    heartbeat_thread_ = runtime().StartThread("http-heartbeat", [this, stop = stop_] { HeartbeatLoop(stop); });
    stream_writer_thread_ = runtime().StartThread("http-sse", [this, stop = stop_] { StreamWriterLoop(stop); });
  } catch (const std::system_error& e) {
    BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Failed to start server threads: ") + e.what());
    Stop();
    return false;
  }
  SubscribeToUpdates();
  return true;
}

void HttpServer::Stop(std::optional<platform::SteadyTime> answers_until) {
  // First, so that no update event reaches a server that is going away.
  UnsubscribeFromUpdates();
  running_.store(false);
  stop_.Request();
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
  }

  // After the request: closing wakes the stream writer, which then sees it.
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
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  heartbeat_thread_.Join();
  stream_writer_thread_.Join();

  std::chrono::milliseconds answers_limit = options_.stop_wait;
  if (answers_until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*answers_until - runtime().SteadyNow());
    answers_limit = std::clamp(left, std::chrono::milliseconds(0), answers_limit);
  }
  WaitForConnections(answers_limit);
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

// One connection whose request is still arriving; the event loop alone
// touches it.
struct HttpServer::Arriving {
  std::shared_ptr<ClientSocket> client;
  RequestAssembler assembler;
  platform::SteadyTime deadline;
  std::string peer_address;
  // Whether the event loop waits on it: not before its first read came up
  // short.
  bool watched = false;
};

void HttpServer::ServerLoop(platform::StopSignal stop) {
  const int events = ::epoll_create1(EPOLL_CLOEXEC);
  if (events < 0) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Cannot wait for connections: " + std::to_string(errno));
    return;
  }
  const auto watch = [events](int fd, std::uint64_t key, std::uint32_t what) {
    epoll_event event{};
    event.events = what;
    event.data.u64 = key;
    return ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  // Keys 0 and 1 are the listener and the stop event; connections count up
  // from 2 (their connection numbers do).
  if (!watch(listen_socket_, kListenerKey, EPOLLIN) || !watch(wake_fd_, kWakeKey, EPOLLIN)) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Cannot wait for connections: " + std::to_string(errno));
    ::close(events);
    return;
  }

  // By connection number, which is the order of arrival and so, with one
  // receive time-out for all, the order of their deadlines.
  std::map<std::uint64_t, Arriving> arriving;
  const auto unwatch = [events](const Arriving& connection) {
    if (connection.watched) ::epoll_ctl(events, EPOLL_CTL_DEL, connection.client->fd(), nullptr);
  };
  const auto drop = [&](std::map<std::uint64_t, Arriving>::iterator it) {
    unwatch(it->second);
    const std::uint64_t id = it->first;
    // Its place is given back before its socket closes, for the peer to
    // find it free the moment it sees the close.
    std::shared_ptr<ClientSocket> client = std::move(it->second.client);
    arriving.erase(it);
    FinishConnection(id);
    client.reset();  // closes the socket, unless a stop holds it for a moment
  };
  // The request is whole (or refused): off to the pool.
  const auto hand_over = [&](std::map<std::uint64_t, Arriving>::iterator it, RequestAssembler::State state) {
    unwatch(it->second);
    const std::uint64_t id = it->first;
    std::shared_ptr<ClientSocket> client = std::move(it->second.client);
    RequestReadResult read;
    switch (state) {
      case RequestAssembler::State::Complete:
        read.status = RequestReadStatus::Complete;
        read.request = it->second.assembler.Take();
        read.request.peer_address = std::move(it->second.peer_address);
        break;
      case RequestAssembler::State::TooLarge: read.status = RequestReadStatus::TooLarge; break;
      default: read.status = RequestReadStatus::BadRequest; break;
    }
    arriving.erase(it);
    if (!QueueRequest(id, client, std::move(read))) {
      BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Too many requests in flight; answering 503");
      FinishConnection(id);
      SendResponse(*client, 503, "application/json", ErrorJson("Server busy"));
    }
  };

  std::array<epoll_event, 64> ready{};
  char buffer[16384];
  // Reads what has arrived of a request; hands it over when whole, drops
  // the connection when its peer went away, and otherwise waits for more.
  const auto read_arrived = [&](std::map<std::uint64_t, Arriving>::iterator it) {
    RequestAssembler& assembler = it->second.assembler;
    RequestAssembler::State state = RequestAssembler::State::NeedMore;
    bool closed = false;
    while (state == RequestAssembler::State::NeedMore) {
      const ssize_t got =
          ::recv(it->second.client->fd(), buffer, std::min(sizeof(buffer), assembler.Room()), MSG_DONTWAIT);
      if (got > 0) {
        state = assembler.Add(std::string_view(buffer, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (state != RequestAssembler::State::NeedMore) {
      hand_over(it, state);
    } else if (closed) {
      drop(it);
    } else if (!it->second.watched) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = it->first;
      if (::epoll_ctl(events, EPOLL_CTL_ADD, it->second.client->fd(), &event) != 0) {
        drop(it);
        return;
      }
      it->second.watched = true;
    }
  };
  std::vector<std::uint64_t> accepted;
  while (running_.load()) {
    int wait_ms = -1;
    if (!arriving.empty()) {
      // The runtime's clock may be a test's, which moves without us: look at
      // it again now and then while a deadline is pending.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(arriving.begin()->second.deadline -
                                                                     runtime().SteadyNow());
      wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kDeadlineLookMs));
    }
    const int count = ::epoll_wait(events, ready.data(), static_cast<int>(ready.size()), wait_ms);
    if (count < 0 && errno != EINTR) {
      BRENMOOR_LOG(HttpServer, Error, "[HTTP] Waiting for connections failed: " + std::to_string(errno));
      break;
    }
    for (int i = 0; i < std::max(count, 0); ++i) {
      const std::uint64_t key = ready[static_cast<std::size_t>(i)].data.u64;
      if (key == kWakeKey) continue;  // the stop; the loop condition sees it
      if (key == kListenerKey) {
        // A client sends its request right after connecting, and the
        // listener defers the accept until data is there: most requests are
        // whole at the first read and never wait in the loop.
        accepted.clear();
        AcceptArrivals(events, arriving, stop, accepted);
        for (const std::uint64_t id : accepted) {
          if (const auto it = arriving.find(id); it != arriving.end()) read_arrived(it);
        }
        continue;
      }
      if (const auto it = arriving.find(key); it != arriving.end()) read_arrived(it);
    }
    const platform::SteadyTime now = runtime().SteadyNow();
    while (!arriving.empty() && arriving.begin()->second.deadline <= now) drop(arriving.begin());
  }
  while (!arriving.empty()) drop(arriving.begin());
  ::close(events);
}

void HttpServer::AcceptArrivals(int events, std::map<std::uint64_t, Arriving>& arriving,
                                const platform::StopSignal& stop, std::vector<std::uint64_t>& accepted) {
  for (int taken = 0; taken < kAcceptBatch && running_.load(); ++taken) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = ::accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED) continue;
      if ((error == EMFILE || error == ENFILE) && !arriving.empty()) {
        // Out of descriptors: the connection that has been sending its
        // request longest gives its one up to the newcomer.
        EvictOldest(events, arriving);
        continue;
      }
      BRENMOOR_LOG(HttpServer, Error, "Failed to accept client connection: " + std::to_string(error));
      // A pause, so that connections being answered can finish and free some.
      runtime().WaitFor(kAcceptRetryPause, stop);
      return;
    }
    auto client = std::make_shared<ClientSocket>(fd, options_.send_timeout, options_.runtime);
    const std::optional<std::uint64_t> id = AdmitConnection(client);
    if (!id) {
      BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Too many requests in flight; answering 503");
      SendResponse(*client, 503, "application/json", ErrorJson("Server busy"));
      continue;
    }
    if (arriving.size() >= options_.max_connections_arriving) EvictOldest(events, arriving);
    arriving.emplace(*id, Arriving{std::move(client), RequestAssembler(options_.max_request_bytes),
                                   runtime().SteadyNow() + options_.receive_timeout, AddressText(peer)});
    accepted.push_back(*id);
  }
}

void HttpServer::EvictOldest(int events, std::map<std::uint64_t, Arriving>& arriving) {
  const auto oldest = arriving.begin();
  if (oldest->second.watched) ::epoll_ctl(events, EPOLL_CTL_DEL, oldest->second.client->fd(), nullptr);
  const std::uint64_t id = oldest->first;
  std::shared_ptr<ClientSocket> client = std::move(oldest->second.client);
  arriving.erase(oldest);
  FinishConnection(id);
  client.reset();  // the close comes after the place is free, as in every drop
}

std::optional<std::uint64_t> HttpServer::AdmitConnection(const std::shared_ptr<ClientSocket>& client) {
  std::lock_guard lock(connections_mutex_);
  if (answering_ >= options_.max_requests_in_flight) return std::nullopt;
  const std::uint64_t id = next_connection_id_++;
  connections_.emplace(id, Connection{client, {}});
  return id;
}

bool HttpServer::QueueRequest(std::uint64_t id, std::shared_ptr<ClientSocket> client, RequestReadResult read) {
  std::unique_lock lock(connections_mutex_);
  if (!pool_open_ || answering_ >= options_.max_requests_in_flight) return false;
  ++answering_;
  jobs_.push_back(Job{id, std::move(client), std::move(read)});
  if (idle_workers_ < jobs_.size() && workers_ < options_.max_worker_threads) {
    try {
      // Detached: Stop and the destructor wait for the worker through
      // workers_, which it counts down as its last use of us.
      runtime().StartThread("http-conn", [this] { WorkerLoop(); }).Detach();
      ++workers_;
      ++idle_workers_;
    } catch (const std::system_error& e) {
      // The workers there are take the request in their turn.
      BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Failed to create connection thread: ") + e.what());
      if (workers_ == 0) {
        jobs_.pop_back();
        --answering_;
        return false;
      }
    }
  }
  // Woken after the lock is free: a worker woken under it would only wake
  // to wait for the lock, a second sleep and wake-up for every request.
  lock.unlock();
  jobs_ready_.notify_one();
  return true;
}

void HttpServer::WorkerLoop() {
  std::unique_lock lock(connections_mutex_);
  for (;;) {
    jobs_ready_.wait(lock, [this] { return !jobs_.empty() || !pool_open_; });
    if (jobs_.empty()) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_workers_;
    if (const auto found = connections_.find(job.id); found != connections_.end()) {
      found->second.thread = std::this_thread::get_id();
    }
    lock.unlock();
    try {
      AnswerRequest(job.client, job.read);
    } catch (const std::exception& e) {
      BRENMOOR_LOG(HttpServer, Error,
                   "[HTTP] Exception in connection thread: " + brenmoor::text::EscapeControlBytes(e.what()));
    } catch (...) {
      BRENMOOR_LOG(HttpServer, Error, "[HTTP] Unknown exception in connection thread");
    }
    // The place is given back before the socket closes: a client that has
    // read its whole answer may send its next request at once, and must
    // find the place free.
    lock.lock();
    --answering_;
    ++idle_workers_;
    connections_.erase(job.id);
    lock.unlock();
    // The socket closes here unless an event stream keeps it.
    job.client.reset();
    lock.lock();
    connections_done_.notify_all();
  }
  --idle_workers_;
  --workers_;
  // The last use of the server by this thread: the destructor may go on as
  // soon as it sees the count drop.
  connections_done_.notify_all();
}

void HttpServer::FinishConnection(std::uint64_t id) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(id);
  connections_done_.notify_all();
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

void HttpServer::WaitForConnections(std::chrono::milliseconds limit) {
  std::unique_lock lock(connections_mutex_);
  // Requests no worker has taken yet are dropped unanswered, as a request
  // still arriving is.
  pool_open_ = false;
  for (const Job& job : jobs_) connections_.erase(job.id);
  answering_ -= jobs_.size();
  jobs_.clear();
  jobs_ready_.notify_all();
  // Wake workers blocked writing; handlers busy elsewhere finish on their own.
  for (const auto& [id, connection] : connections_) {
    if (const auto client = connection.client.lock()) client->Shutdown();
  }
  if (!WaitForConnectionsUntil(lock, limit, [this] { return connections_.empty() && workers_ == 0; })) {
    BRENMOOR_LOG(HttpServer, Error,
                 "[HTTP] " + std::to_string(connections_.size()) + " requests still being answered after stop");
  }
}

void HttpServer::WaitUntilConnectionsLetGo() {
  // A worker that is itself destroying the server (a stop made on it) is
  // not waited for: it would wait for itself.
  const std::thread::id self = std::this_thread::get_id();
  const auto only_self_left = [this, self] {
    const bool on_worker = std::any_of(connections_.begin(), connections_.end(),
                                       [self](const auto& entry) { return entry.second.thread == self; });
    return std::all_of(connections_.begin(), connections_.end(),
                       [self](const auto& entry) { return entry.second.thread == self; }) &&
           workers_ <= (on_worker ? 1u : 0u);
  };
  std::unique_lock lock(connections_mutex_);
  if (!WaitForConnectionsUntil(lock, options_.stop_wait, only_self_left)) {
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] Waiting for connection threads before the server is destroyed");
    connections_done_.wait(lock, only_self_left);
  }
}

void HttpServer::AnswerRequest(const std::shared_ptr<ClientSocket>& client, RequestReadResult& read) {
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

  switch (CheckLoopbackRequest(request, BoundPort())) {
    case RequestGuardVerdict::Allowed:
      break;
    case RequestGuardVerdict::MissingHost:
      SendResponse(*client, 400, "application/json", ErrorJson("Missing Host header"));
      return;
    case RequestGuardVerdict::DuplicateHost:
      SendResponse(*client, 400, "application/json", ErrorJson("More than one Host header"));
      return;
    case RequestGuardVerdict::DuplicateOrigin:
      SendResponse(*client, 400, "application/json", ErrorJson("More than one Origin header"));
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
  // A route that changes state refuses a foreign origin whatever the method
  // (a GET that refreshes the disk cache), and so does a stream, which
  // holds one of its account's few places.
  if ((RouteChangesState(route) || RouteHoldsAStreamPlace(route)) &&
      CheckLoopbackRequest(request, BoundPort(), true) == RequestGuardVerdict::ForeignOrigin) {
    BRENMOOR_LOG(HttpServer, Warn,
                 "[HTTP] Refused request for " + brenmoor::text::EscapeControlBytes(request.path) +
                     " from a foreign origin or another site");
    SendResponse(*client, 403, "application/json", ErrorJson("Forbidden"));
    return;
  }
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
                              std::string_view body) {
  // A client that went away simply misses its answer. The body is sent from
  // where it lies: for the telemetry that spares a copy of tens of
  // kilobytes per request.
  client.SendAll(BuildResponseHead(status, content_type, body.size()), body);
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
