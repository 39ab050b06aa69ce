#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Bridge/browser/http-server/client_socket.h"

namespace brenmoor::service {

// The open connections of one event stream. The list is copied under its lock
// and written outside it, so a slow client never blocks a thread that only
// wants to register or push; a client whose send fails (gone, reset, or not
// reading within the send time-out) is dropped from the list.
class SseClients {
 public:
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

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ClientSocket>> clients_;
};

}  // namespace brenmoor::service
