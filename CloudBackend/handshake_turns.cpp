/*
 * Hands out waiting handshake steps by network, least work spent first, and by address within a
 * network. Add queues a ticket, Next takes one from the front of order_, and Spent later charges
 * its measured cost. Places in order_ are built from spent and since, so a place has to be erased
 * before either changes and inserted again afterwards. Nothing here locks, so calls from several
 * threads need a lock around them.
 */
#include "CloudBackend/handshake_turns.h"

#include <algorithm>

namespace brenmoor::cloud {

std::uint64_t HandshakeTurns::Add(const PeerKeys& keys) {
  const std::uint64_t ticket = next_ticket_++;
  Network& network = networks_[keys.network];
  if (network.waiting == 0) {
    // With level_ at 500, a network at 200 is lifted to 500, while one at 900 keeps its 900.
    network.spent = std::max(network.spent, level_);
    network.since = next_since_++;
    order_.insert(PlaceOf(keys.network, network));
  }
  auto& [turn, tickets] = network.addresses[keys.address];
  if (tickets.empty()) {
    turn = next_since_++;
    network.turns.emplace(turn, keys.address);
  }
  tickets.insert(ticket);
  ++network.waiting;
  tickets_.emplace(ticket, keys);
  return ticket;
}

// The ticket must be waiting under this address. Callers update order_, tickets_ and networks_
// themselves.
void HandshakeTurns::Unqueue(Network& network, const std::string& address, std::uint64_t ticket) {
  auto found = network.addresses.find(address);
  auto& [turn, tickets] = found->second;
  tickets.erase(ticket);
  if (tickets.empty()) {
    // This comes before the address is erased, because turn refers into that entry.
    network.turns.erase({turn, address});
    network.addresses.erase(found);
  }
  --network.waiting;
}

bool HandshakeTurns::Remove(std::uint64_t ticket) {
  auto found = tickets_.find(ticket);
  if (found == tickets_.end()) return false;
  const PeerKeys keys = std::move(found->second);
  tickets_.erase(found);
  Network& network = networks_.at(keys.network);
  Unqueue(network, keys.address, ticket);
  if (network.waiting == 0) {
    order_.erase(PlaceOf(keys.network, network));
    // A network with a step still being worked on stays, so that Spent can charge it.
    if (network.working == 0) networks_.erase(keys.network);
  }
  return true;
}

std::optional<HandshakeTurns::Turn> HandshakeTurns::Next() {
  if (order_.empty()) return std::nullopt;
  const std::string name = std::get<2>(*order_.begin());
  order_.erase(order_.begin());
  Network& network = networks_.at(name);
  level_ = network.spent;
  const std::string address = network.turns.begin()->second;
  const std::uint64_t ticket = *network.addresses.at(address).second.begin();
  Unqueue(network, address, ticket);
  tickets_.erase(ticket);
  // The address goes to the back of its network's turns.
  auto again = network.addresses.find(address);
  if (again != network.addresses.end()) {
    network.turns.erase({again->second.first, address});
    again->second.first = next_since_++;
    network.turns.emplace(again->second.first, address);
  }
  // A step whose work measures nothing still takes a turn: among networks
  // level with each other, each in turn.
  ++network.spent;
  ++network.working;
  if (network.waiting > 0) {
    // A fresh since puts it behind networks with equal spending.
    network.since = next_since_++;
    order_.insert(PlaceOf(name, network));
  }
  return Turn{ticket, name};
}

void HandshakeTurns::Spent(const std::string& name, std::uint64_t cost) {
  auto found = networks_.find(name);
  if (found == networks_.end()) return;
  Network& network = found->second;
  if (network.waiting > 0) order_.erase(PlaceOf(name, network));
  network.spent += cost;
  if (network.waiting > 0) order_.insert(PlaceOf(name, network));
  if (network.working > 0) --network.working;
  if (network.waiting == 0 && network.working == 0) networks_.erase(found);
}

}  // namespace brenmoor::cloud
