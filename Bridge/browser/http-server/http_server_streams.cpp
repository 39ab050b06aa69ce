// The event streams of HttpServer: the /api/stream opening, the pushes and the heartbeat.
#include "Bridge/browser/http-server/http_server.h"

#include <poll.h>

#include <vector>

#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/sse_message.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::service {

void HttpServer::HandleApiStream(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  std::optional<SseClients::Slot> slot = stream_clients_.Reserve(options_.max_stream_clients);
  if (!slot) {
    BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Too many event-stream clients; answering 503");
    SendResponse(*client, 503, "application/json", ErrorJson("Too many event-stream clients"));
    return;
  }
  client->PrepareForStreaming();
  if (!client->SendAll(kEventStreamHead) || !client->SendAll(kRetryHint) ||
      !client->SendAll(FormatDataMessage(R"({"type":"connected"})"))) {
    return;  // not registered; the connection closes with its last holder
  }
  std::string cached;
  {
    std::lock_guard lock(cache_mutex_);
    cached = last_telemetry_json_;
  }
  // Written before the client is registered: from then on only the stream
  // writer writes to it, so no two writers interleave their bytes. A push in
  // between is missed; the next one is a whole snapshot again.
  if (!cached.empty() && !client->SendAll(FormatDataMessage(cached))) return;
  if (!running_.load()) return;
  slot->Fill(client);
}

bool HttpServer::AddUpdateEventClient(const std::shared_ptr<ClientSocket>& client) {
  if (!client) return false;
  std::optional<SseClients::Slot> slot = update_clients_.Reserve(options_.max_stream_clients);
  if (!slot) {
    BRENMOOR_LOG(HttpServer, Warn, "[HTTP] Too many update-event clients; closing the new one");
    client->Shutdown();
    return false;
  }
  slot->Fill(client);
  return true;
}

void HttpServer::BroadcastTelemetry(const std::string& json) {
  if (!running_.load()) return;
  {
    // Kept even without clients, so that the next client starts with the newest snapshot.
    std::lock_guard lock(cache_mutex_);
    last_telemetry_json_ = json;
  }
  // Formatted only for someone: the snapshot comes every second, and a
  // client that connects later starts from the copy above.
  if (stream_clients_.Count() != 0) stream_clients_.SendToAll(FormatDataMessage(json));
}

void HttpServer::Broadcast(const std::string& json) {
  if (!running_.load()) return;
  stream_clients_.SendToAll(FormatDataMessage(json));
}

void HttpServer::BroadcastEvent(const std::string& event_name, const std::string& json) {
  if (!running_.load()) return;
  const std::string named = FormatEventMessage(event_name, json);
  const std::string plain = FormatDataMessage(json);
  update_clients_.SendToAll(named + plain);
}

void HttpServer::HeartbeatLoop(platform::StopSignal stop) {
  while (runtime().WaitFor(options_.heartbeat_interval, stop)) SendHeartbeat();
}

void HttpServer::StreamWriterLoop(platform::StopSignal stop) {
  // Sleeps until a message is queued, a socket takes more, or the stop:
  // Stop requests the signal and then closes both lists, which wakes them.
  // The stop is looked at after the flushes have read the wake counters, so
  // a stop it misses has left a counter readable for the wait. (The writer
  // woke ten times a second to look at the stop, with nothing to write.)
  while (true) {
    std::vector<pollfd> waits = {{stream_clients_.WakeFd(), POLLIN, 0}, {update_clients_.WakeFd(), POLLIN, 0}};
    for (const int fd : stream_clients_.Flush()) waits.push_back({fd, POLLOUT, 0});
    for (const int fd : update_clients_.Flush()) waits.push_back({fd, POLLOUT, 0});
    if (stop.Requested()) break;
    // Without a wake counter (none could be made) the stop is looked for
    // every 100 ms.
    const bool wakeable = stream_clients_.WakeFd() >= 0 && update_clients_.WakeFd() >= 0;
    ::poll(waits.data(), waits.size(), wakeable ? -1 : 100);
  }
}

void HttpServer::SendHeartbeat() {
  stream_clients_.SendToAll(kHeartbeat);
  update_clients_.SendToAll(kHeartbeat);
}

}  // namespace brenmoor::service
