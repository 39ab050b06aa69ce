#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "Bridge/browser/http-server/client_socket.h"
#include "Bridge/browser/http-server/first_run_identity.h"
#include "Bridge/browser/http-server/http_request.h"
#include "Bridge/browser/http-server/route_table.h"
#include "Bridge/browser/http-server/sse_clients.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/files/trusted_files.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}
namespace Brenmoor::CHE {
class CHEEngine;
}

namespace Brenmoor {
class UpdateManager;
struct UpdateEvent;
}  // namespace Brenmoor

namespace brenmoor::service {

class GrpcBridge;

// The engine's learning status and evolution settings as the status route
// answers them.
std::string BuildCheStatusJson(Brenmoor::CHE::CHEEngine& engine);
// The engine's early warnings and alarms that pass the query of `target`
// (subsystem, tier, since), each with its explanation and advice.
std::string BuildDecisionRecordsJson(Brenmoor::CHE::CHEEngine& engine, const std::string& target);

// Limits of the web server. The defaults serve the browser UI; tests shorten
// the waits, or hand in a fake runtime and move its clock, so that they never
// sleep for real time.
struct HttpServerOptions {
  // Every thread, clock read and wait of the server goes through this.
  std::shared_ptr<platform::Runtime> runtime = platform::SystemRuntime();
  // Header block and body together; a larger request is answered 413.
  std::size_t max_request_bytes = 1024 * 1024;
  // The listener wakes the server for a connection only once its request has
  // begun to arrive, so that most requests are whole at the first read; a
  // client that connects and stays silent is held by the kernel for about
  // this long before it is taken all the same. 0 takes connections at once.
  int defer_accept_seconds = 5;
  // The whole request must arrive within this time, or the connection closes.
  std::chrono::milliseconds receive_timeout{10000};
  // One whole answer must be written within this time. (Event-stream pushes
  // only queue their message; a stream client that stops reading loses
  // messages and is then dropped, see SseClients.)
  std::chrono::milliseconds send_timeout{5000};
  // Requests being answered at once (waiting for a worker or in a
  // handler); more are answered 503. A connection whose request is still
  // arriving does not count, nor does an event stream once it is open.
  std::size_t max_requests_in_flight = 256;
  // Threads that answer complete requests; they are started as requests
  // come and end at Stop.
  std::size_t max_worker_threads = 8;
  // Connections whose request is still arriving, each holding only a
  // descriptor; beyond this, the one that has been arriving longest is
  // closed to make room.
  std::size_t max_connections_arriving = 4096;
  // Open clients of each event stream; one more is answered 503. Each holds
  // a descriptor for as long as it stays, so without a limit enough of them
  // leave none for other requests.
  std::size_t max_stream_clients = 64;
  // Of those, the most that the clients of one local account may hold (the
  // page of each open tab holds one of each stream), so that one account
  // cannot take every place from the others.
  std::size_t max_stream_clients_per_account = 4;
  // How much each event-stream client may have queued, and how many more
  // messages it may lose, before it is disconnected (see SseClients).
  SseClients::Limits stream_queue;
  // The local account behind a connection (its descriptor); empty when it
  // cannot be told. Unset: platform::LocalPeerAccount.
  std::function<std::optional<uid_t>(int fd)> peer_account;
  std::chrono::milliseconds heartbeat_interval{30000};
  // How long Stop waits for connection threads that are still answering.
  std::chrono::milliseconds stop_wait{10000};
  // The self-updater whose events the update stream carries and whose plans
  // the update routes check and apply; null: the process's one. It must
  // outlive the server.
  Brenmoor::UpdateManager* update_manager = nullptr;
  // The database the alerts routes read and change; null: the process's one.
  // It must outlive the server.
  Brenmoor::Database::DbOperationsHandler* database = nullptr;
  // The health engine the CHE routes report; null: the process's one.
  Brenmoor::CHE::CHEEngine* health_engine = nullptr;
};

// The loopback web server of the browser UI: static UI files, the JSON API,
// the first-run gate and two server-sent-event streams, on 127.0.0.1 only.
// Every connection carries one request and is closed after its answer,
// except the event streams, which stay open and are written to by pushes.
// One thread reads the requests of every connection as their bytes arrive
// (a slow or silent client costs a descriptor, no thread); a small pool of
// threads answers the complete ones.
class HttpServer {
 public:
  // A route handler. It writes exactly one answer to `client` (usually with
  // SendResponse) and returns; the connection closes when the last holder of
  // `client` lets go, so an event-stream handler keeps it by storing the
  // pointer. It runs on a worker thread of the server, several at once.
  using RouteHandler = std::function<void(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request)>;

  HttpServer();
  explicit HttpServer(HttpServerOptions options);
  // Stops the server, then waits for every connection thread still inside a
  // handler, however long that takes: those threads return into this object.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:`port` and starts the accept, heartbeat and
  // event-stream writer threads ("http-accept", "http-heartbeat",
  // "http-sse"; the workers are "http-conn");
  // false (logged) when the listener cannot be set up, so that the caller can
  // try the next port on the same object. Port 0 takes any free port
  // (BoundPort tells which).
  bool Start(int port, const std::string& ui_folder);

  // Stops accepting (an event wakes the accept thread at once), closes every
  // event stream, every connection still arriving and the listener, joins
  // the threads and waits (at most `stop_wait`, and never past
  // `answers_until` when given: the service's stop has saves to make after
  // it) for workers still answering. May be called more than once and on a
  // server never started, but not from a route handler.
  void Stop(std::optional<platform::SteadyTime> answers_until = std::nullopt);

  // Installs the provider bridge, which must outlive the server. Until then
  // the routes that need it answer 503.
  void SetGrpcBridge(GrpcBridge* bridge);

  // The view last posted to /api/set-view; empty when none.
  std::string GetPendingActiveView();

  // What POST /api/service/stop does, on a detached thread of its own
  // ("http-stop") 100 ms after the answer on the runtime's clock (the
  // service host passes ServiceManager::RequestServiceStop), given the time
  // the request was taken: the stop's time counts from there, not from the
  // end of the delay, which a busy machine stretches.
  // It must not need the server: the stop it starts destroys the server.
  // Without one the route still answers, logs an error and stops nothing.
  using StopRequester = std::function<void(platform::SteadyTime requested_at)>;
  void SetServiceStopRequester(StopRequester requester);

  // The port the server listens on; 0 while it is not started.
  int BoundPort() const { return bound_port_.load(std::memory_order_acquire); }

  // Pushes, called from other threads at any time; without effect while the
  // server is not running. They queue the message for each client and
  // return at once; the stream writer sends it. None of them reports a
  // failure: a client whose send fails, or that falls behind, is dropped.
  //
  // Sends the browser's telemetry JSON to every /api/stream client and keeps
  // it for clients that connect later.
  void BroadcastTelemetry(const std::string& json);
  // Sends JSON to every /api/stream client without keeping it.
  void Broadcast(const std::string& json);
  // Sends the named event to every /api/update/events client, twice: once
  // named and once as a plain data message, so that listeners of either kind
  // receive it.
  void BroadcastEvent(const std::string& event_name, const std::string& json);
  // Registers an /api/update/events client after its handler has written the
  // stream's opening; a client already registered is not added twice. False,
  // with the client shut down, when the stream has `max_stream_clients`
  // clients already, or its account `max_stream_clients_per_account`.
  bool AddUpdateEventClient(const std::shared_ptr<ClientSocket>& client);

  // Writes one complete answer; does not close the connection.
  static void SendResponse(ClientSocket& client, int status, const std::string& content_type,
                           std::string_view body);
  // Answers with the content of one file: 200 with its MIME type, 404 when it
  // is missing or a folder, 500 when it exists but cannot be read.
  void ServeStaticFile(ClientSocket& client, const std::string& file_path);
  static std::string GetMimeType(const std::string& path);

  // Replaces the handler of one route. Call it before Start: worker
  // threads read the table without a lock.
  void SetRouteHandler(RouteId route, RouteHandler handler);
  // Replaces the identity check of the first-run gate; before Start.
  void SetIdentityReader(std::function<IdentityState()> reader);
  // Replaces where the first-run gate and page read the machine's names and
  // where the page stores them (the service database by default); before Start.
  void SetIdentityStore(IdentityStore store);

  std::size_t StreamClientCount() const { return stream_clients_.Count(); }
  std::size_t UpdateClientCount() const { return update_clients_.Count(); }
  // Connections whose request is arriving or being answered.
  std::size_t RequestsInFlight() const;

 private:
  using MemberHandler = void (HttpServer::*)(const std::shared_ptr<ClientSocket>&, const HttpRequest&);

  // The registry of route handlers (route_handlers.cpp).
  void RegisterRouteHandlers();
  void Register(RouteId route, MemberHandler handler);
  // Runs the handler of `route`; an exception it lets escape is logged and,
  // when nothing was sent yet, answered 500.
  void Dispatch(RouteId route, const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  IdentityState ReadIdentityState();

  // Answers of the route chain itself.
  void AnswerServiceNotAvailable(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void AnswerMethodNotAllowedJson(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void AnswerMethodNotAllowedText(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void AnswerSetViewWrongMethod(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void AnswerFirstRunRequiredApi(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void AnswerFirstRunRequired(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleStaticFiles(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleFirstRunFile(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // The first-run identity page (http_routes_first_run.cpp).
  void ServeFirstRunPage(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleFirstRunSubmit(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // Telemetry and process routes (http_routes_telemetry.cpp).
  void HandleApiSensors(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCpuProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiMemoryProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiGpuProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiDiskProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiNetworkProcesses(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiTelemetry(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiVerifyProcess(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiServiceStop(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // Configuration routes (http_routes_config.cpp).
  void HandleApiConfigGet(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiConfigPost(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // Network routes (http_routes_network.cpp).
  void HandleApiNetwork(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiNetworkInventory(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiInventory(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiRefreshDisks(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiNetworkStats(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // Version, view and status routes (http_routes_system.cpp).
  void HandleApiAppVersion(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiSetView(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiSystemStatus(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleHealth(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // Update routes and the update-event stream (http_routes_update.cpp).
  void HandleApiUpdateCheck(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiUpdateApply(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiUpdateEvents(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiVersion(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  // Alerts routes (http_routes_alerts.cpp).
  void HandleApiAlerts(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiAlertAction(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  Brenmoor::Database::DbOperationsHandler& database() const;
  // The engine's decision-record and status routes (http_routes_che.cpp).
  void HandleApiCheStatus(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheDecisionRecords(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  Brenmoor::CHE::CHEEngine& engine() const;
  // The update manager's listener: caches the event and sends it to the
  // update-event clients.
  void OnUpdateEvent(const Brenmoor::UpdateEvent& event);
  // Stops serving the page folder when it no longer passes the rule the
  // start applies (an update wrote into it, and may have found it changed).
  void RecheckServedUiFolder();
  // The page's folder as it may be served now, judged by that rule at each
  // request that serves a file from it (a stat for each folder of its
  // chain), so that a folder above it made
  // writable by others is not served from the next request on. One that
  // fails is no longer served, and the log says why; empty then. It is not
  // served again when the mode is put back: what others could write in the
  // meantime is still there.
  std::string ServedUiRoot();
  void SubscribeToUpdates();
  void UnsubscribeFromUpdates();
  Brenmoor::UpdateManager& updates() const;

  // The health engine's analysis routes (http_routes_che_analysis.cpp).
  void HandleApiAppConflicts(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheAnomalyHistory(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiChePotentialAnomalies(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiBottleneck(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiDegradation(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheCloudStats(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiRecommendations(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheStatistics(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheLearningProgress(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheV2Ensemble(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheV2Pipeline(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheV2Thresholds(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheV2Feedback(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiHealthPredictions(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheSummary(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheAnomalyFeedback(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HandleApiCheResolveAnomaly(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);

  // The telemetry stream (http_server_streams.cpp).
  void HandleApiStream(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request);
  void HeartbeatLoop(platform::StopSignal stop);
  void SendHeartbeat();
  // Sends what the pushes queued for the event-stream clients.
  void StreamWriterLoop(platform::StopSignal stop);

  // Connections.
  struct Arriving;
  // The accept thread: accepts, reads every arriving request as its bytes
  // come, and hands the complete ones to the workers.
  void ServerLoop(platform::StopSignal stop);
  // Takes the connections waiting on the listener; their numbers are added
  // to `accepted`, for their first read.
  void AcceptArrivals(int events, std::map<std::uint64_t, Arriving>& arriving, const platform::StopSignal& stop,
                      std::vector<std::uint64_t>& accepted);
  void EvictOldest(int events, std::map<std::uint64_t, Arriving>& arriving);
  // The connection's number; none while `max_requests_in_flight` requests
  // are being answered already.
  std::optional<std::uint64_t> AdmitConnection(const std::shared_ptr<ClientSocket>& client);
  // False when `max_requests_in_flight` requests are being answered
  // already, or the server stops.
  bool QueueRequest(std::uint64_t id, std::shared_ptr<ClientSocket> client, RequestReadResult read);
  void WorkerLoop();
  void AnswerRequest(const std::shared_ptr<ClientSocket>& client, RequestReadResult& read);
  void FinishConnection(std::uint64_t id);
  void WaitForConnections(std::chrono::milliseconds limit);
  // Waits, however long it takes, until no worker but the caller's own can
  // still use this object.
  void WaitUntilConnectionsLetGo();

  // Waits (at most `limit` on the runtime's clock) until `done` holds; the
  // caller holds `lock` on connections_mutex_. False when time ran out.
  template <typename Done>
  bool WaitForConnectionsUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Done done);

  GrpcBridge* bridge() const { return bridge_.load(std::memory_order_acquire); }
  platform::Runtime& runtime() const { return *options_.runtime; }

  const HttpServerOptions options_;

  std::atomic<bool> running_{false};
  // Requested by Stop; a new one for every start.
  platform::StopSignal stop_;
  platform::RuntimeThread accept_thread_;
  platform::RuntimeThread heartbeat_thread_;
  // Writes the event streams' queued messages; the pushes only queue them.
  platform::RuntimeThread stream_writer_thread_;
  int listen_socket_ = -1;
  // An eventfd that Stop writes to, waking the accept thread.
  int wake_fd_ = -1;
  std::atomic<int> bound_port_{0};
  // The page's folder: set by Start, replaced when an update installs a new
  // page elsewhere; read by every static-file request.
  std::string UiRoot() const;
  void SetUiRoot(std::string folder);
  mutable std::mutex ui_root_mutex_;
  std::string ui_root_;  // under ui_root_mutex_
  platform::TrustedFolderCheck ui_folder_check_;  // judges ui_root_ at each request

  // Connection threads read the bridge while the host installs it: they see
  // either null or the completely filled bridge.
  std::atomic<GrpcBridge*> bridge_{nullptr};

  SseClients stream_clients_{options_.stream_queue};  // /api/stream
  SseClients update_clients_{options_.stream_queue};  // /api/update/events
  // A place in `clients` for the connection of `client`, within the limits
  // of the options; empty, with the reason logged, when there is none.
  std::optional<SseClients::Slot> ReserveStreamPlace(SseClients& clients, const ClientSocket& client,
                                                     const char* stream, SseClients::Refusal& why);
  std::mutex cache_mutex_;
  std::string last_telemetry_json_;  // replayed to each new /api/stream client

  // The latest update event as JSON, overall, per component and for the
  // whole run, replayed to each new update-event client: of the current
  // check or run only (emptied when an event follows a terminal one).
  std::mutex update_cache_mutex_;
  std::string last_update_json_;
  std::unordered_map<std::string, std::string> last_update_json_by_component_;
  std::string last_update_json_global_;
  bool update_run_ended_ = false;  // the last event cached was terminal
  std::optional<std::uint64_t> update_subscription_id_;

  std::mutex view_mutex_;
  std::string pending_view_;

  std::mutex stop_requester_mutex_;
  StopRequester stop_requester_;

  std::array<RouteHandler, kRouteCount> route_handlers_;
  std::function<IdentityState()> identity_reader_;
  IdentityStore identity_store_ = DatabaseIdentityStore();

  // Connections admitted and not yet finished, by a number of their own (an
  // address could be reused by the next connection), and the workers' queue.
  mutable std::mutex connections_mutex_;
  std::condition_variable connections_done_;
  struct Connection {
    std::weak_ptr<ClientSocket> client;
    std::thread::id thread;  // the worker answering it, once one does
  };
  std::unordered_map<std::uint64_t, Connection> connections_;
  // 0 and 1 are the accept thread's keys of the listener and the stop event.
  std::uint64_t next_connection_id_ = 2;
  struct Job {
    std::uint64_t id;
    std::shared_ptr<ClientSocket> client;
    RequestReadResult read;
  };
  std::deque<Job> jobs_;
  std::condition_variable jobs_ready_;
  std::size_t answering_ = 0;     // requests queued or in a handler
  std::size_t workers_ = 0;       // worker threads started and not ended
  std::size_t idle_workers_ = 0;  // of them, those not answering
  bool pool_open_ = false;
};

}  // namespace brenmoor::service
