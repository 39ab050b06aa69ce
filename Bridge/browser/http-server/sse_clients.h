#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Bridge/browser/http-server/client_socket.h"

namespace brenmoor::service {

// The open connections of one event stream. The list is copied under its lock
// and written outside it, so a slow client never blocks a thread that only
// wants to register or push; a client whose send fails (gone, reset, or not
// reading within the send time-out) is dropped from the list.
class SseClients {
 public:
  // A place in a list with a limit, held from before a stream's opening is
  // written until the client is registered, so that two clients arriving at
  // once cannot both take the last place. Unfilled, it frees the place when
  // it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : clients_(std::exchange(other.clients_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // Registers `client` in the place; false when it is already listed.
    bool Fill(std::shared_ptr<ClientSocket> client);

   private:
    friend class SseClients;
    explicit Slot(SseClients* clients) : clients_(clients) {}
    SseClients* clients_ = nullptr;
  };

  // A place while the list (with the places already held) is below `limit`.
  // When it is full, clients whose peers have left are dropped first, so a
  // place is free again as soon as its client has gone.
  std::optional<Slot> Reserve(std::size_t limit);

  // False when the client is already in the list.
  bool Add(std::shared_ptr<ClientSocket> client);

  // Writes `message` completely to every client.
  void SendToAll(std::string_view message);

  // Calls `send` for every client, outside the lock; the clients for which it
  // returns false are dropped.
  void SendEach(const std::function<bool(ClientSocket&)>& send);

  // Shuts every client down and empties the list; a push in progress on
  // another thread fails at once and drops nothing twice.
  void CloseAll();

  std::size_t Count() const;

 private:
  void Drop(const std::vector<ClientSocket*>& dead);
  void DropDisconnected();
  bool TakePlace(std::size_t limit);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ClientSocket>> clients_;
  std::size_t reserved_ = 0;  // places held by slots not filled yet
};

}  // namespace brenmoor::service
