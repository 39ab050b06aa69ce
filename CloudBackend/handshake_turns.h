#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "CloudBackend/connection_book.h"

// The order in which the front's handshake threads take the TLS handshake
// steps waiting for them. One address can send whole ClientHellos faster
// than the threads sign answers; served as they came, every other client's
// handshake would wait behind all of them and its machine give up. So the
// steps wait by network, and within a network by address, as places and
// memory are shared (ConnectionBook): the network that has had the least
// handshake work so far goes next, and a network that starts waiting joins
// level with the least served of those already waiting, with no credit
// saved up from while it was away.

namespace brenmoor::cloud {

class HandshakeTurns {
 public:
  // A step of a connection of `keys` waits; the ticket names it from here
  // on. Tickets are never given twice.
  std::uint64_t Add(const PeerKeys& keys);

  // The step needs no taking any more (its connection closed); false when it
  // was not waiting (taken already, or never added).
  bool Remove(std::uint64_t ticket);

  struct Turn {
    std::uint64_t ticket = 0;
    std::string network;
  };
  // The step to take now: the oldest of the address whose turn it is within
  // the network whose turn it is. Empty when none waits. Each step taken is
  // to be followed by Spent once its work is done.
  std::optional<Turn> Next();

  // The work a taken step of `network` cost (in any unit, the same for every
  // step: CPU microseconds in the front). What a network has spent decides
  // its turns for as long as any of its steps waits or is being worked on.
  void Spent(const std::string& network, std::uint64_t cost);

  std::size_t waiting() const { return tickets_.size(); }

 private:
  struct Network {
    std::uint64_t spent = 0;
    std::uint64_t since = 0;  // when it last went to the back of those level with it
    std::size_t waiting = 0;
    std::size_t working = 0;
    // Each address's waiting steps, oldest first, and when its turn is.
    std::unordered_map<std::string, std::pair<std::uint64_t, std::set<std::uint64_t>>> addresses;
    std::set<std::pair<std::uint64_t, std::string>> turns;
  };
  using Place = std::tuple<std::uint64_t, std::uint64_t, std::string>;  // spent, since, network

  static Place PlaceOf(const std::string& name, const Network& network) {
    return {network.spent, network.since, name};
  }
  // Drops one waiting step from its address's queue.
  void Unqueue(Network& network, const std::string& address, std::uint64_t ticket);

  std::uint64_t next_ticket_ = 1;
  std::uint64_t next_since_ = 0;
  // The spending of the network taken last: no waiting network's is below
  // it, and a network that starts waiting starts from it.
  std::uint64_t level_ = 0;
  std::unordered_map<std::string, Network> networks_;  // those with steps waiting or being worked on
  std::set<Place> order_;  // networks with steps waiting, whose turn is next first
  std::unordered_map<std::uint64_t, PeerKeys> tickets_;
};

}  // namespace brenmoor::cloud
