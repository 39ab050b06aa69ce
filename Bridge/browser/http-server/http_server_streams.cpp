// The event streams of HttpServer: the /api/stream opening, the pushes and the heartbeat.
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/sse_message.h"
#include "Platform/crash/crash_signals.h"

namespace brenmoor::service {

void HttpServer::HandleApiStream(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  client->PrepareForStreaming();
  if (!client->SendAll(kEventStreamHead) || !client->SendAll(kRetryHint) ||
      !client->SendAll(FormatDataMessage(R"({"type":"connected"})"))) {
    return;  // not registered; the connection closes with its last holder
  }
  if (!running_.load()) return;
  stream_clients_.Add(client);

  std::string cached;
  {
    std::lock_guard lock(cache_mutex_);
    cached = last_telemetry_json_;
  }
  // A failure here is found by the next push, which drops the client.
  if (!cached.empty()) client->SendAll(FormatDataMessage(cached));
}

void HttpServer::AddUpdateEventClient(const std::shared_ptr<ClientSocket>& client) {
  if (client) update_clients_.Add(client);
}

void HttpServer::BroadcastTelemetry(const std::string& json) {
  if (!running_.load()) return;
  {
    // Kept even without clients, so that the next client starts with the newest snapshot.
    std::lock_guard lock(cache_mutex_);
    last_telemetry_json_ = json;
  }
  stream_clients_.SendToAll(FormatDataMessage(json));
}

void HttpServer::Broadcast(const std::string& json) {
  if (!running_.load()) return;
  stream_clients_.SendToAll(FormatDataMessage(json));
}

void HttpServer::BroadcastEvent(const std::string& event_name, const std::string& json) {
  if (!running_.load()) return;
  const std::string named = FormatEventMessage(event_name, json);
  const std::string plain = FormatDataMessage(json);
  update_clients_.SendEach([&](ClientSocket& client) { return client.SendAll(named) && client.SendAll(plain); });
}

void HttpServer::HeartbeatLoop() {
  brenmoor::platform::PrepareThreadCrashStack();
  std::unique_lock lock(heartbeat_mutex_);
  while (running_.load()) {
    if (heartbeat_wake_.wait_for(lock, options_.heartbeat_interval, [this] { return !running_.load(); })) break;
    lock.unlock();
    SendHeartbeat();
    lock.lock();
  }
}

void HttpServer::SendHeartbeat() {
  stream_clients_.SendToAll(kHeartbeat);
  update_clients_.SendToAll(kHeartbeat);
}

}  // namespace brenmoor::service
