#include "Bridge/browser/http-server/sse_clients.h"

#include <algorithm>

namespace brenmoor::service {

SseClients::Slot::~Slot() {
  if (clients_ == nullptr) return;
  std::lock_guard lock(clients_->mutex_);
  --clients_->reserved_;
}

bool SseClients::Slot::Fill(std::shared_ptr<ClientSocket> client) {
  SseClients* const clients = std::exchange(clients_, nullptr);
  if (clients == nullptr) return false;
  std::lock_guard lock(clients->mutex_);
  --clients->reserved_;
  if (std::find(clients->clients_.begin(), clients->clients_.end(), client) != clients->clients_.end()) return false;
  clients->clients_.push_back(std::move(client));
  return true;
}

std::optional<SseClients::Slot> SseClients::Reserve(std::size_t limit) {
  if (TakePlace(limit)) return Slot(this);
  DropDisconnected();
  if (TakePlace(limit)) return Slot(this);
  return std::nullopt;
}

bool SseClients::TakePlace(std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (clients_.size() + reserved_ >= limit) return false;
  ++reserved_;
  return true;
}

void SseClients::DropDisconnected() {
  std::vector<std::shared_ptr<ClientSocket>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = clients_;
  }
  std::vector<ClientSocket*> gone;
  for (const auto& client : copy) {
    if (client->PeerHasLeft()) gone.push_back(client.get());
  }
  if (!gone.empty()) Drop(gone);
}

bool SseClients::Add(std::shared_ptr<ClientSocket> client) {
  std::lock_guard lock(mutex_);
  if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return false;
  clients_.push_back(std::move(client));
  return true;
}

void SseClients::SendToAll(std::string_view message) {
  SendEach([message](ClientSocket& client) { return client.SendAll(message); });
}

void SseClients::SendEach(const std::function<bool(ClientSocket&)>& send) {
  std::vector<std::shared_ptr<ClientSocket>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = clients_;
  }
  std::vector<ClientSocket*> dead;
  for (const auto& client : copy) {
    if (!send(*client)) dead.push_back(client.get());
  }
  if (!dead.empty()) Drop(dead);
}

void SseClients::Drop(const std::vector<ClientSocket*>& dead) {
  std::vector<std::shared_ptr<ClientSocket>> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (std::find(dead.begin(), dead.end(), it->get()) != dead.end()) {
        dropped.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Shut down so that the peer sees the end even while a push on another
  // thread still holds the socket; it closes when the last holder lets go.
  for (const auto& client : dropped) client->Shutdown();
}

void SseClients::CloseAll() {
  std::vector<std::shared_ptr<ClientSocket>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(clients_);
  }
  for (const auto& client : closing) client->Shutdown();
}

std::size_t SseClients::Count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace brenmoor::service
