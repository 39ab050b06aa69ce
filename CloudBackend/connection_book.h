#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/runtime/runtime.h"

// What the front's connections hold, places and memory, and who gives way
// when either runs out. Both are shared out by network and then by address,
// and a connection whose bytes have stopped coming gives way before one
// whose handshake or request is still arriving.

namespace brenmoor::cloud {

// Where a client comes from, as places are shared out: its address (an IPv4
// address; an IPv6 /64, which one host usually holds whole) and its network
// (an IPv4 /24; an IPv6 /48, a site's prefix). One party easily holds many
// addresses of one network, rarely many networks.
struct PeerKeys {
  std::string address;
  std::string network;
};

// An amount (places, bytes) shared out by network, then by address within
// a network. While there is room anyone takes what it needs; once full, a
// newcomer takes from the network holding the most, when that would still
// hold at least as much as the newcomer's network after giving up a holding
// of `yields`; else from the address holding the most within its own
// network, on the same terms. So however much a few networks take, every
// other network gets in, and an office behind one address is held back only
// when the room runs out and it holds the most.
class FairShares {
 public:
  explicit FairShares(std::size_t capacity) : capacity_(capacity) {}

  // Whether `need` more for `keys` fits: nothing to give up while there is
  // room, the keys whose holding it takes once full (whatever gives way
  // holds at least `yields`), or refused.
  enum class Verdict { kRoom, kInPlaceOf, kRefused };
  Verdict Admit(const PeerKeys& keys, std::size_t need, std::size_t yields, PeerKeys* in_place_of) const;
  // One more place.
  Verdict Admit(const PeerKeys& keys, PeerKeys* in_place_of) const { return Admit(keys, 1, 1, in_place_of); }

  void Add(const PeerKeys& keys, std::size_t amount = 1);
  void Remove(const PeerKeys& keys, std::size_t amount = 1);

  std::size_t held() const { return held_; }
  std::size_t capacity() const { return capacity_; }
  void set_capacity(std::size_t capacity) { capacity_ = capacity; }
  std::size_t HeldBy(const PeerKeys& keys) const;  // by the address
  std::size_t HeldByNetwork(const std::string& network) const;

 private:
  struct Network {
    std::size_t amount = 0;
    std::unordered_map<std::string, std::size_t> addresses;
    std::set<std::pair<std::size_t, std::string>> addresses_by_amount;
  };
  std::size_t capacity_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, Network> networks_;
  std::set<std::pair<std::size_t, std::string>> networks_by_amount_;
};

// When a connection counts as silent: once this long has passed since it
// was taken, and either nothing has come for kSilenceQuiet or what came is
// less than kSaneBytesPerSecond for every second past the first. A machine
// sends its ClientHello as soon as it is connected and each later flight
// within a round trip of the backend's, and gives up a phase after 1.2 s;
// a rollup with its handshake is some 3 KB, so even a link that takes
// seconds over it stays far above the pace. A socket that says nothing, or
// trickles a byte now and then, falls below it within a second or two.
inline constexpr std::chrono::milliseconds kSilenceGrace{1000};
inline constexpr std::chrono::milliseconds kSilenceQuiet{1500};
inline constexpr std::uint64_t kSaneBytesPerSecond = 128;

class ConnectionBook {
 public:
  // Who holds a connection: the loop that owns it, its number there and its
  // socket.
  struct Owner {
    void* loop = nullptr;
    std::uint64_t id = 0;
    int fd = -1;
  };
  struct Settings {
    std::size_t places = 8192;
    std::size_t bytes = 256 * 1024 * 1024;
    // The least a connection with any memory holds: what gives way for a
    // charge is weighed by it.
    std::size_t state_bytes = 1;
    // The bytes waiting unread on a connection's socket. A loop behind its
    // work reads late; a connection whose bytes wait for it has not fallen
    // silent, and is asked before it gives way as a silent one. Called with
    // the book locked, while the connection has not left it.
    std::function<std::uint64_t(const Owner&)> unread;
  };
  class Entry;
  using Handle = std::shared_ptr<Entry>;

  explicit ConnectionBook(Settings settings);
  ~ConnectionBook();
  ConnectionBook(const ConnectionBook&) = delete;
  ConnectionBook& operator=(const ConnectionBook&) = delete;

  void set_places(std::size_t places);
  std::size_t places() const;

  // A place for a connection just taken from `keys`: from the room left,
  // else from a silent connection while any is silent, else from another
  // not yet being answered. Empty when refused. The owners of the
  // connections that gave way are added to `given_up`; they hold nothing
  // from here on and are to be closed.
  Handle Enter(const PeerKeys& keys, Owner owner, platform::SteadyTime now, std::vector<Owner>& given_up);

  // `bytes` more memory for the connection (its TLS state, a piece of its
  // body), taken on the same terms as a place. False when refused, or when
  // the connection has given its place up. A connection refused its first
  // memory is taken to be read no more: the bytes waiting on it say nothing.
  bool Charge(const Handle& entry, std::size_t bytes, platform::SteadyTime now, std::vector<Owner>& given_up);

  // The connection has received `total` bytes from its client so far; after
  // Waiting, this ends the wait even when nothing new came.
  void Heard(const Handle& entry, std::uint64_t total, platform::SteadyTime now);

  // The client's bytes wait for our work (its handshake step queued for a
  // thread): until the next Heard it is sending, whatever its timers say,
  // and gives way only as a sending connection does.
  void Waiting(const Handle& entry);

  // From now on it is being answered: it keeps its place and memory until
  // it leaves. False when it gave its place up meanwhile.
  bool Answering(const Handle& entry);

  // The connection is closed: its place and memory are free again (nothing
  // when it had given them up already). Dropping its last handle does the
  // same; the book must outlive every handle.
  void Leave(const Handle& entry);

  struct Held {
    std::size_t places = 0;
    std::size_t silent_places = 0;
    std::size_t bytes = 0;
    std::size_t silent_bytes = 0;
  };
  Held held(platform::SteadyTime now);
  Held HeldByNetwork(const std::string& network, platform::SteadyTime now);

 private:
  // Oldest first: in the order they were taken.
  struct ByAge {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  // The connections of one address that may give way, oldest first: silent
  // or sending, with memory or without.
  struct Yielding {
    std::set<Entry*, ByAge> lists[4];
    bool empty() const;
  };
  static int ListOf(const Entry& entry);

  void Catch(platform::SteadyTime now);
  void Schedule(Entry& entry);
  void Unschedule(Entry& entry);
  void List(Entry& entry);
  void Unlist(Entry& entry);
  void SetSilent(Entry& entry, bool silent);
  void Forget(Entry& entry);
  void Hear(Entry& entry, std::uint64_t total, platform::SteadyTime now);
  Entry* OldestOf(const std::string& address, bool silent, bool with_memory_only);
  Entry* SilentToGiveWay(FairShares& silent, const PeerKeys& keys, std::size_t need, bool with_memory_only,
                         platform::SteadyTime now, bool& heard_sending);

  mutable std::mutex mutex_;
  std::size_t state_bytes_;
  std::function<std::uint64_t(const Owner&)> unread_;
  FairShares places_;
  FairShares silent_places_{0};
  FairShares bytes_;
  FairShares silent_bytes_{0};
  std::unordered_map<std::string, Yielding> yielding_;
  std::uint64_t next_sequence_ = 0;
  // Sending connections by when they fall silent should nothing more come.
  std::set<std::pair<platform::SteadyTime, Entry*>> turning_silent_;
};

}  // namespace brenmoor::cloud
