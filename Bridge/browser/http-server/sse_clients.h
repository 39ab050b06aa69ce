#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Bridge/browser/http-server/client_socket.h"

namespace brenmoor::service {

// The open connections of one event stream, each with a queue of its own.
// A push only queues the message for every client and never waits for a
// socket: the thread that pushes is the collector, which feeds the health
// engine and every other client too, so one client that stops reading must
// not hold it. The stream's writer thread (Flush) sends what is queued as
// far as each socket takes it without waiting.
//
// A queue holds at most `max_queued_bytes`; a message that does not fit is
// dropped for that client, and a client that has lost `max_overflows`
// messages in a row without taking a byte meanwhile has fallen behind for
// good and is disconnected. A client whose send fails (gone, reset) is
// dropped from the list.
class SseClients {
 public:
  struct Limits {
    // Room for the latest several hundred kilobyte-sized snapshots; the
    // messages are shared between the clients, so this bounds the memory of
    // the whole list too.
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    int max_overflows = 8;
  };

  SseClients() : SseClients(Limits{}) {}
  explicit SseClients(Limits limits);
  ~SseClients();

  SseClients(const SseClients&) = delete;
  SseClients& operator=(const SseClients&) = delete;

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
    // From then on only the writer writes to it.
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

  // Queues `message` for every client; returns at once.
  void SendToAll(std::string_view message);

  // Writes what is queued while the sockets take it without waiting, and
  // drops the clients whose sends failed. The descriptors of the clients
  // that still have bytes queued: the writer waits for one of them to take
  // more, or for WakeFd.
  std::vector<int> Flush();

  // Readable once a message was queued since the last Flush.
  int WakeFd() const { return wake_fd_; }

  // Shuts every client down and empties the list; a write in progress on
  // another thread fails at once and drops nothing twice.
  void CloseAll();

  std::size_t Count() const;
  // Bytes queued for all clients together, each message counted once per
  // client that waits for it (tests, diagnostics).
  std::size_t QueuedBytes() const;

 private:
  struct Entry {
    explicit Entry(std::shared_ptr<ClientSocket> client) : socket(std::move(client)) {}
    const std::shared_ptr<ClientSocket> socket;
    std::mutex lock;  // guards the members below
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t offset = 0;  // bytes of queue.front() already written
    std::size_t queued_bytes = 0;
    int overflows = 0;  // messages lost since the client last took a byte
  };

  std::vector<std::shared_ptr<Entry>> Entries() const;
  void Drop(const std::vector<const Entry*>& dead);
  void DropDisconnected();
  bool TakePlace(std::size_t limit);
  bool Register(std::shared_ptr<ClientSocket> client);
  void Wake() const;

  const Limits limits_;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> clients_;
  std::size_t reserved_ = 0;  // places held by slots not filled yet
};

}  // namespace brenmoor::service
