#include "Bridge/browser/grpc-server/stream_places.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brenmoor::service {

std::string PeerAddress(std::string_view peer) {
  if (peer.rfind("unix", 0) == 0) return "unix";
  const std::size_t colon = peer.find(':');
  std::string_view rest = colon == std::string_view::npos ? peer : peer.substr(colon + 1);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const std::size_t port = rest.rfind(':');
  return std::string(port == std::string_view::npos ? rest : rest.substr(0, port));
}

bool IsLoopbackPeer(std::string_view peer) {
  const std::string address = PeerAddress(peer);
  if (address == "unix") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

StreamPlaces::StreamPlaces(int total, int per_remote_peer, int loopback_reserve)
    : total_(total), per_remote_peer_(per_remote_peer), loopback_reserve_(loopback_reserve) {}

StreamPlaces::Refusal StreamPlaces::Take(std::string_view peer) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return Refusal::kAllTaken;
  if (!IsLoopbackPeer(peer)) {
    const std::string address = PeerAddress(peer);
    const auto found = remote_by_address_.find(address);
    const int own = found == remote_by_address_.end() ? 0 : found->second;
    if (own >= per_remote_peer_) return Refusal::kPeerShareTaken;
    if (remote_open_ >= total_ - loopback_reserve_) return Refusal::kRemoteShareTaken;
    remote_by_address_[address] = own + 1;
    ++remote_open_;
  }
  ++open_;
  return Refusal::kNone;
}

void StreamPlaces::Give(std::string_view peer) {
  std::lock_guard lock(mutex_);
  --open_;
  if (IsLoopbackPeer(peer)) return;
  --remote_open_;
  const auto found = remote_by_address_.find(PeerAddress(peer));
  if (found != remote_by_address_.end() && --found->second <= 0) remote_by_address_.erase(found);
}

int StreamPlaces::Open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace brenmoor::service
