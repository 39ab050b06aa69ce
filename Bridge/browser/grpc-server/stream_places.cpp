#include "Bridge/browser/grpc-server/stream_places.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "Platform/net_tables/net_tables.h"

namespace brenmoor::service {
namespace {

// The address and the port text of a peer, brackets removed.
struct PeerParts {
  std::string address;
  std::string port;
};

PeerParts SplitPeer(std::string_view peer) {
  const std::size_t colon = peer.find(':');
  std::string_view rest = colon == std::string_view::npos ? peer : peer.substr(colon + 1);
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"%5B", "%5D"}, std::pair{"%5b", "%5d"}}) {
    if (rest.rfind(open, 0) != 0) continue;
    const std::size_t end = rest.find(close);
    if (end == std::string_view::npos) return {std::string(rest.substr(std::string_view(open).size())), ""};
    const std::string_view after = rest.substr(end + std::string_view(close).size());
    return {std::string(rest.substr(std::string_view(open).size(), end - std::string_view(open).size())),
            std::string(after.empty() || after.front() != ':' ? std::string_view() : after.substr(1))};
  }
  const std::size_t port = rest.rfind(':');
  if (port == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, port)), std::string(rest.substr(port + 1))};
}

constexpr const char* kUnknownAccount = "unknown";

}  // namespace

std::string PeerAddress(std::string_view peer) {
  if (peer.rfind("unix", 0) == 0) return "unix";
  return SplitPeer(peer).address;
}

std::optional<sockaddr_storage> PeerSocketAddress(std::string_view peer) {
  const PeerParts parts = SplitPeer(peer);
  char* end = nullptr;
  const unsigned long port = std::strtoul(parts.port.c_str(), &end, 10);
  if (parts.port.empty() || *end != '\0' || port > 65535) return std::nullopt;
  sockaddr_storage storage{};
  if (peer.rfind("ipv4:", 0) == 0) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (::inet_pton(AF_INET, parts.address.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return storage;
  }
  if (peer.rfind("ipv6:", 0) == 0) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET6, parts.address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return storage;
  }
  return std::nullopt;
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

std::optional<uid_t> PeerSocketOwner(std::string_view peer) {
  const std::optional<sockaddr_storage> address = PeerSocketAddress(peer);
  if (!address) return std::nullopt;
  return platform::LocalSocketOwner(*address);
}

StreamPlaces::StreamPlaces(int total, int per_remote_peer, int loopback_reserve, int per_local_account)
    : total_(total),
      per_remote_peer_(per_remote_peer),
      loopback_reserve_(loopback_reserve),
      per_local_account_(per_local_account) {}

StreamPlaces::Refusal StreamPlaces::Take(std::string_view peer, std::optional<uid_t> account, Holder& holder) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return Refusal::kAllTaken;
  if (account || IsLoopbackPeer(peer)) {
    const std::string key = account ? std::to_string(*account) : kUnknownAccount;
    const auto found = local_by_account_.find(key);
    const int own = found == local_by_account_.end() ? 0 : found->second;
    if (own >= per_local_account_) return Refusal::kAccountShareTaken;
    local_by_account_[key] = own + 1;
    holder = Holder{true, key};
  } else {
    const std::string address = PeerAddress(peer);
    const auto found = remote_by_address_.find(address);
    const int own = found == remote_by_address_.end() ? 0 : found->second;
    if (own >= per_remote_peer_) return Refusal::kPeerShareTaken;
    if (remote_open_ >= total_ - loopback_reserve_) return Refusal::kRemoteShareTaken;
    remote_by_address_[address] = own + 1;
    ++remote_open_;
    holder = Holder{false, address};
  }
  ++open_;
  return Refusal::kNone;
}

void StreamPlaces::Give(const Holder& holder) {
  std::lock_guard lock(mutex_);
  --open_;
  std::map<std::string, int>& shares = holder.local ? local_by_account_ : remote_by_address_;
  if (!holder.local) --remote_open_;
  const auto found = shares.find(holder.key);
  if (found != shares.end() && --found->second <= 0) shares.erase(found);
}

int StreamPlaces::Open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace brenmoor::service
