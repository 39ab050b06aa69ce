/*
 * Keeps the clients of one event stream and moves queued messages to their sockets. A client
 * enters through Reserve and Slot::Fill, or directly through Add; SendToAll then queues messages
 * and wakes the writer, whose Flush sends them. `mutex_` guards the list and the reservation
 * counts, while each entry's own lock guards its queue. The two are never held together, because
 * the loops work on a copy of the list.
 */
#include "Bridge/browser/http-server/sse_clients.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace brenmoor::service {

// The counter starts at 0, so the descriptor is not readable until the first Wake. Non-blocking
// mode lets Flush read it when nothing was signalled. A failed eventfd leaves -1, which each user
// of the descriptor tests for.
SseClients::SseClients(Limits limits) : limits_(limits), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SseClients::~SseClients() {
  // Must precede the close, since CloseAll still writes to the wake descriptor.
  CloseAll();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

SseClients::Slot::~Slot() {
  if (clients_ != nullptr) clients_->FreePlace(account_);
}

bool SseClients::Slot::Fill(std::shared_ptr<ClientSocket> client) {
  // Clearing the pointer first keeps the destructor from freeing the place a second time and makes
  // a second Fill return false.
  SseClients* const clients = std::exchange(clients_, nullptr);
  if (clients == nullptr) return false;
  clients->FreePlace(account_);
  return clients->Register(std::move(client), account_);
}

std::optional<SseClients::Slot> SseClients::Reserve(std::size_t limit, Account account, std::size_t account_limit,
                                                    Refusal* why) {
  // TakePlace returns the reason for a refusal, so an empty result means that the place was taken.
  if (!TakePlace(limit, account, account_limit)) return Slot(this, account);
  // Asking every socket is left until a limit has been reached.
  DropDisconnected();
  const std::optional<Refusal> refused = TakePlace(limit, account, account_limit);
  if (!refused) return Slot(this, account);
  if (why != nullptr) *why = *refused;
  return std::nullopt;
}

std::optional<SseClients::Refusal> SseClients::TakePlace(std::size_t limit, Account account,
                                                         std::size_t account_limit) {
  std::lock_guard lock(mutex_);
  // Reserved places count like filled ones: with a limit of 8, 6 clients and 2 open slots refuse
  // the next.
  if (clients_.size() + reserved_ >= limit) return Refusal::kFull;
  const auto reserved = reserved_by_account_.find(account);
  std::size_t held = reserved == reserved_by_account_.end() ? 0 : reserved->second;
  for (const auto& entry : clients_) held += entry->account == account ? 1 : 0;
  if (held >= account_limit) return Refusal::kAccountFull;
  ++reserved_;
  ++reserved_by_account_[account];
  return std::nullopt;
}

void SseClients::FreePlace(Account account) {
  std::lock_guard lock(mutex_);
  --reserved_;
  const auto reserved = reserved_by_account_.find(account);
  // Accounts with nothing reserved are removed, so the map does not grow with every account ever
  // seen.
  if (reserved != reserved_by_account_.end() && --reserved->second == 0) reserved_by_account_.erase(reserved);
}

// The copied pointers keep entries alive while callers use sockets without holding `mutex_`, even
// if another thread drops them.
std::vector<std::shared_ptr<SseClients::Entry>> SseClients::Entries() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

void SseClients::DropDisconnected() {
  std::vector<const Entry*> gone;
  for (const auto& entry : Entries()) {
    if (entry->socket->PeerHasLeft()) gone.push_back(entry.get());
  }
  if (!gone.empty()) Drop(gone);
}

bool SseClients::Add(std::shared_ptr<ClientSocket> client) { return Register(std::move(client), kUnknownAccount); }

bool SseClients::Register(std::shared_ptr<ClientSocket> client, Account account) {
  std::lock_guard lock(mutex_);
  const auto listed = [&client](const std::shared_ptr<Entry>& entry) { return entry->socket == client; };
  if (std::any_of(clients_.begin(), clients_.end(), listed)) return false;
  clients_.push_back(std::make_shared<Entry>(std::move(client), account));
  return true;
}

void SseClients::SendToAll(std::string_view text) {
  // One copy of the text is shared by all queues.
  const auto message = std::make_shared<const std::string>(text);
  std::vector<const Entry*> behind;
  bool queued = false;
  for (const auto& entry : Entries()) {
    std::lock_guard lock(entry->lock);
    // An empty queue takes a message of any size, so one larger than the byte limit can still be
    // sent. Otherwise 200 KiB queued plus 100 KiB new exceeds the default 256 KiB, and the message
    // is lost for this client.
    if (!entry->queue.empty() && (entry->queued_bytes + message->size() > limits_.max_queued_bytes ||
                                  entry->queue.size() >= limits_.max_queued_messages)) {
      if (++entry->overflows >= limits_.max_overflows) behind.push_back(entry.get());
      continue;
    }
    entry->queue.push_back(message);
    entry->queued_bytes += message->size();
    queued = true;
  }
  if (!behind.empty()) Drop(behind);
  if (queued) Wake();
}

std::vector<int> SseClients::Flush() {
  // The signal is cleared before the queues are read; clearing it afterwards could erase the wake
  // for a message queued meanwhile.
  if (wake_fd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &count, sizeof(count));
  }
  std::vector<const Entry*> dead;
  std::vector<int> pending;
  for (const auto& entry : Entries()) {
    std::lock_guard lock(entry->lock);
    while (!entry->queue.empty()) {
      const std::string& front = *entry->queue.front();
      const auto sent = entry->socket->SendSome(std::string_view(front).substr(entry->offset));
      if (!sent) {
        dead.push_back(entry.get());
        break;
      }
      // Zero bytes means the socket is full for now, unlike the empty result above, which means
      // failure.
      if (*sent == 0) {
        pending.push_back(entry->socket->fd());
        break;
      }
      entry->overflows = 0;
      entry->offset += *sent;
      if (entry->offset == front.size()) {
        // Bytes leave the count only with the whole message. After 400 of 1000 bytes,
        // `queued_bytes` is still 1000 and QueuedBytes reports 600.
        entry->queued_bytes -= front.size();
        entry->queue.pop_front();
        entry->offset = 0;
      }
    }
  }
  if (!dead.empty()) Drop(dead);
  return pending;
}

void SseClients::Drop(const std::vector<const Entry*>& dead) {
  std::vector<std::shared_ptr<Entry>> dropped;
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
  // Shut down so that the peer sees the end even while the writer still
  // holds the socket; it closes when the last holder lets go.
  for (const auto& entry : dropped) entry->socket->Shutdown();
}

void SseClients::CloseAll() {
  std::vector<std::shared_ptr<Entry>> closing;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, so a second call finds nothing to shut down.
    closing.swap(clients_);
  }
  for (const auto& entry : closing) entry->socket->Shutdown();
  Wake();
}

std::size_t SseClients::Count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::size_t SseClients::QueuedBytes() const {
  std::size_t total = 0;
  for (const auto& entry : Entries()) {
    std::lock_guard lock(entry->lock);
    total += entry->queued_bytes - entry->offset;
  }
  return total;
}

void SseClients::Wake() const {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // Several wakes before a read add up in the counter and are cleared by one Flush.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

}  // namespace brenmoor::service
