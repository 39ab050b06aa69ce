// The event streams of HttpServer: the /api/stream opening, the pushes and the heartbeat.
#include "Bridge/browser/http-server/http_server.h"

#include <poll.h>

#include <vector>

#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/sse_message.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/net_tables/net_tables.h"

namespace brenmoor::service {

std::optional<SseClients::Slot> HttpServer::ReserveStreamPlace(SseClients& clients, const ClientSocket& client,
                                                               const char* stream, SseClients::Refusal& why) {
  // Told by the connection's peer: every local account may connect, and the
  // page of one account must find a place whatever another one holds.
  std::optional<uid_t> owner =
      options_.peer_account ? options_.peer_account(client.fd()) : platform::LocalPeerAccount(client.fd());
  const SseClients::Account account = owner ? static_cast<SseClients::Account>(*owner) : SseClients::kUnknownAccount;
  std::optional<SseClients::Slot> slot =
      clients.Reserve(options_.max_stream_clients, account, options_.max_stream_clients_per_account, &why);
  if (!slot) {
    const std::string holder = owner ? "account " + std::to_string(*owner) : std::string("an unknown account");
    BRENMOOR_LOG(HttpServer, Warn,
                 std::string("[HTTP] ") + stream +
                     (why == SseClients::Refusal::kAccountFull ? " client refused: " + holder + " holds " +
                                                                     std::to_string(options_.max_stream_clients_per_account) +
                                                                     " places already"
                                                               : " client refused: every place is taken"));
  }
  return slot;
}

void HttpServer::HandleApiStream(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SseClients::Refusal why = SseClients::Refusal::kFull;
  std::optional<SseClients::Slot> slot = ReserveStreamPlace(stream_clients_, *client, "Event-stream", why);
  if (!slot) {
    SendResponse(*client, 503, "application/json",
                 ErrorJson(why == SseClients::Refusal::kAccountFull ? "Too many event-stream clients of this account"
                                                                    : "Too many event-stream clients"));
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
  SseClients::Refusal why = SseClients::Refusal::kFull;
  std::optional<SseClients::Slot> slot = ReserveStreamPlace(update_clients_, *client, "Update-event", why);
  if (!slot) {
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
