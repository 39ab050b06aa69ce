#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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
// A queue holds at most `max_queued_bytes` and `max_queued_messages`; a
// message that does not fit is dropped for that client, and a client that
// has lost `max_overflows` messages in a row without taking a byte meanwhile
// has fallen behind for good and is disconnected. A client whose send fails (gone, reset) is
// dropped from the list.
//
// Each place is held for an account (the local account behind the client's
// connection), and one account holds at most a few of them, so that one
// account cannot take every place from the others' pages.
class SseClients {
 public:
  struct Limits {
    // A page that reads takes each message as it comes, so its queue holds
    // one message or none; this is room for a few snapshots of a page busy
    // for a moment. A client that stops reading fills it (and the kernel's
    // buffers before it) and is gone after `max_overflows` more messages,
    // seconds at one snapshot a second, instead of holding its place.
    std::size_t max_queued_bytes = 256 * 1024;
    // The same for small messages (a snapshot of a quiet view is about a
    // kilobyte): at one a second, a queue of a client that stopped reading
    // is full in seconds once the kernel's buffers are.
    std::size_t max_queued_messages = 16;
    int max_overflows = 3;
  };

  // Who holds a place: the local account of the client's peer, or
  // kUnknownAccount (all such clients count as one account).
  using Account = std::int64_t;
  static constexpr Account kUnknownAccount = -1;

  // Why Reserve gave no place.
  enum class Refusal { kFull, kAccountFull };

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
    Slot(Slot&& other) noexcept : clients_(std::exchange(other.clients_, nullptr)), account_(other.account_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // Registers `client` in the place; false when it is already listed.
    // From then on only the writer writes to it.
    bool Fill(std::shared_ptr<ClientSocket> client);

   private:
    friend class SseClients;
    Slot(SseClients* clients, Account account) : clients_(clients), account_(account) {}
    SseClients* clients_ = nullptr;
    Account account_ = kUnknownAccount;
  };

  // A place while the list (with the places already held) is below `limit`
  // and `account` holds fewer than `account_limit` of them; otherwise empty,
  // with `why` (when given) telling which limit was reached. When a limit is
  // reached, clients whose peers have left are dropped first, so a place is
  // free again as soon as its client has gone.
  std::optional<Slot> Reserve(std::size_t limit, Account account, std::size_t account_limit,
                              Refusal* why = nullptr);
  // The same with no limit for one account.
  std::optional<Slot> Reserve(std::size_t limit) { return Reserve(limit, kUnknownAccount, limit); }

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
    Entry(std::shared_ptr<ClientSocket> client, Account owner) : socket(std::move(client)), account(owner) {}
    const std::shared_ptr<ClientSocket> socket;
    const Account account;
    std::mutex lock;  // guards the members below
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t offset = 0;  // bytes of queue.front() already written
    std::size_t queued_bytes = 0;
    int overflows = 0;  // messages lost since the client last took a byte
  };

  std::vector<std::shared_ptr<Entry>> Entries() const;
  void Drop(const std::vector<const Entry*>& dead);
  void DropDisconnected();
  std::optional<Refusal> TakePlace(std::size_t limit, Account account, std::size_t account_limit);
  void FreePlace(Account account);
  bool Register(std::shared_ptr<ClientSocket> client, Account account);
  void Wake() const;

  const Limits limits_;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> clients_;
  std::size_t reserved_ = 0;  // places held by slots not filled yet
  std::map<Account, std::size_t> reserved_by_account_;  // the same, by account
};

}  // namespace brenmoor::service
