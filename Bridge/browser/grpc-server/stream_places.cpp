/*
 * Works out who is at the other end of a stream and rations a fixed number of stream places by the
 * answer. Text, descriptors and socket addresses are reduced to a StreamPeer, whose local flag and
 * account decide which limits apply. Take checks those limits and records in a Holder what it
 * counted, and Give uses that Holder to undo the same counts. The parsing functions keep no state,
 * while the counters and both share maps are guarded by one mutex.
 */
#include "Bridge/browser/grpc-server/stream_places.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/net_tables/net_tables.h"

namespace brenmoor::service {
namespace {

// The address and the port text of a peer, brackets removed.
struct PeerParts {
  std::string address;
  std::string port;
};

// Drops the scheme up to the first colon, then separates address and port. For
// "ipv6:%5Bfe80::1%25eth0%5D:5000" the "%5B" pair matches, which leaves "fe80::1%25eth0" and
// "5000", and the last step turns the address into "fe80::1%eth0".
PeerParts SplitPeer(std::string_view peer) {
  const std::size_t colon = peer.find(':');
  std::string_view rest = colon == std::string_view::npos ? peer : peer.substr(colon + 1);
  PeerParts parts;
  bool bracketed = false;
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"%5B", "%5D"}, std::pair{"%5b", "%5d"}}) {
    if (rest.rfind(open, 0) != 0) continue;
    bracketed = true;
    const std::size_t end = rest.find(close);
    // Without a closing bracket the rest counts as address and the port stays empty, which makes
    // PeerSocketAddress refuse the peer.
    if (end == std::string_view::npos) {
      parts.address = std::string(rest.substr(std::string_view(open).size()));
      break;
    }
    const std::string_view after = rest.substr(end + std::string_view(close).size());
    parts = {std::string(rest.substr(std::string_view(open).size(), end - std::string_view(open).size())),
             std::string(after.empty() || after.front() != ':' ? std::string_view() : after.substr(1))};
    break;
  }
  if (!bracketed) {
    const std::size_t port = rest.rfind(':');
    parts = port == std::string_view::npos
                ? PeerParts{std::string(rest), ""}
                : PeerParts{std::string(rest.substr(0, port)), std::string(rest.substr(port + 1))};
  }
  // A link-local address carries its zone, whose sign a URI writes "%25".
  if (const std::size_t zone = parts.address.find("%25"); zone != std::string::npos) {
    parts.address.erase(zone + 1, 2);
  }
  return parts;
}

// The address without its zone ("fe80::1%eth0" gives "fe80::1"), and the zone.
std::pair<std::string, std::string> SplitZone(const std::string& address) {
  const std::size_t zone = address.find('%');
  if (zone == std::string::npos) return {address, ""};
  return {address.substr(0, zone), address.substr(zone + 1)};
}

// Share key for local clients without a known account. It cannot collide with a real account's
// key, because those are decimal numbers.
constexpr const char* kUnknownAccount = "unknown";

// The address of a socket end as the texts name it: an IPv4 client of a
// dual-stack listener by its IPv4 address, a link-local one with its zone.
std::string EndpointText(const sockaddr_storage& end) {
  char text[INET6_ADDRSTRLEN] = {};
  if (end.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(end).sin_addr, text, sizeof text);
    return text;
  }
  if (end.ss_family != AF_INET6) return "unknown";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(end);
  // Unwrapping the mapped form gives a client the same text, and so the same share key, whichever
  // socket family reports it.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  std::string address = text;
  char zone[IF_NAMESIZE] = {};
  if (v6.sin6_scope_id != 0) {
    // An interface that has no name any more is written by its index. The temporary string behind
    // c_str() lives until the whole expression ends, after the copy is made.
    address += "%" + std::string(::if_indextoname(v6.sin6_scope_id, zone) != nullptr
                                     ? zone
                                     : std::to_string(v6.sin6_scope_id).c_str());
  }
  return address;
}

}  // namespace

std::string PeerAddress(std::string_view peer) {
  if (peer.rfind("unix", 0) == 0) return "unix";
  return SplitPeer(peer).address;
}

std::optional<sockaddr_storage> PeerSocketAddress(std::string_view peer) {
  const PeerParts parts = SplitPeer(peer);
  char* end = nullptr;
  const unsigned long port = std::strtoul(parts.port.c_str(), &end, 10);
  // The empty check is needed because strtoul on "" also stops at the terminator and would pass as
  // port 0. Trailing characters and values above 65535 are refused as well.
  if (parts.port.empty() || *end != '\0' || port > 65535) return std::nullopt;
  const auto [address, zone] = SplitZone(parts.address);
  sockaddr_storage storage{};
  if (peer.rfind("ipv4:", 0) == 0) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (!zone.empty() || ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return storage;
  }
  if (peer.rfind("ipv6:", 0) == 0) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (!zone.empty()) {
      char* zone_end = nullptr;
      const unsigned long number = std::strtoul(zone.c_str(), &zone_end, 10);
      // A zone that is all digits is the scope index itself, and anything else is looked up as an
      // interface name. An unknown name gives 0, which leaves the address without a scope.
      v6.sin6_scope_id = *zone_end == '\0' ? static_cast<std::uint32_t>(number) : ::if_nametoindex(zone.c_str());
    }
    return storage;
  }
  return std::nullopt;
}

bool IsLoopbackPeer(std::string_view peer) {
  // The zone has to go first, since inet_pton is given a bare address here.
  const std::string address = SplitZone(PeerAddress(peer)).first;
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

StreamPeer DescribeStreamPeer(std::string_view peer) {
  if (peer.rfind("fd:", 0) == 0) {
    const std::string number(peer.substr(3));
    char* end = nullptr;
    const long fd = std::strtol(number.c_str(), &end, 10);
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t ours_length = sizeof ours;
    socklen_t theirs_length = sizeof theirs;
    // The number is checked before the casts, so the socket calls get a value that fits an int. If
    // any step fails, the peer is described as remote with the address "unknown", so such peers
    // share one remote share in Take.
    if (number.empty() || *end != '\0' || fd < 0 || fd > INT32_MAX ||
        ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0) {
      return StreamPeer{"unknown", false, std::nullopt};
    }
    return DescribeConnection(theirs, platform::ConnectionPeerAccount(ours, theirs));
  }
  StreamPeer described{PeerAddress(peer), IsLoopbackPeer(peer), PeerSocketOwner(peer)};
  // Loopback and Unix peers are settled already. Another peer still counts as local when its
  // socket has an owner here or its address belongs to this machine.
  if (!described.local) {
    const std::optional<sockaddr_storage> address = PeerSocketAddress(peer);
    described.local = described.account.has_value() || (address && platform::IsAddressOfThisMachine(*address));
  }
  return described;
}

StreamPeer DescribeConnection(const sockaddr_storage& theirs, std::optional<uid_t> account) {
  StreamPeer described{EndpointText(theirs), false, account};
  // A socket connected from its end to ours is listed only on this
  // machine, whatever address it was bound to.
  described.local = described.account.has_value() || platform::IsAddressOfThisMachine(theirs);
  return described;
}

std::string RemoteNetworkOf(const sockaddr_storage& theirs) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (theirs.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(theirs).sin_addr;
  } else if (theirs.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(theirs);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in6_addr network = v6.sin6_addr;
      // Bytes 8 to 15 are the lower 64 bits, the part outside the /64.
      std::memset(&network.s6_addr[8], 0, 8);
      ::inet_ntop(AF_INET6, &network, text, sizeof text);
      std::string key = std::string(text) + "/64";
      // The same link-local prefix exists on each interface, so the scope index keeps those
      // networks apart.
      if (v6.sin6_scope_id != 0) key += "%" + std::to_string(v6.sin6_scope_id);
      return key;
    }
    std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], 4);
  } else {
    return "unknown";
  }
  // The mask is written in host order, hence the conversion there and back.
  v4.s_addr = htonl(ntohl(v4.s_addr) & 0xFFFFFF00u);
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text) + "/24";
}

StreamPlaces::StreamPlaces(int total, int per_remote_peer, int loopback_reserve, int per_local_account,
                           int kept_reserve, std::set<uid_t> kept_accounts)
    : total_(total),
      per_remote_peer_(per_remote_peer),
      loopback_reserve_(loopback_reserve),
      per_local_account_(per_local_account),
      kept_reserve_(kept_reserve),
      kept_accounts_(std::move(kept_accounts)) {}

// When the process runs as root both values are 0 and the set holds one account.
std::set<uid_t> StreamPlaces::ServiceAccounts() { return {0, ::geteuid()}; }

StreamPlaces::Refusal StreamPlaces::Take(std::string_view peer, std::optional<uid_t> account, Holder& holder) {
  return Take(StreamPeer{PeerAddress(peer), account.has_value() || IsLoopbackPeer(peer), account}, holder);
}

// Checks and counts under one lock, so two callers cannot both get the last place. The caller's
// own share is tested before the shared limits, which decides the reason reported when several
// apply. A refusal changes neither the counts nor the holder.
StreamPlaces::Refusal StreamPlaces::Take(const StreamPeer& peer, Holder& holder) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return Refusal::kAllTaken;
  const bool kept = peer.local && peer.account && kept_accounts_.contains(*peer.account);
  // Everyone else's streams leave the kept places free.
  const bool others_full = !kept && open_ - kept_open_ >= total_ - kept_reserve_;
  if (peer.local) {
    const std::string key = peer.account ? std::to_string(*peer.account) : kUnknownAccount;
    // Looking up with find, not operator[], keeps a refused peer from leaving an empty entry in
    // the map.
    const auto found = local_by_account_.find(key);
    const int own = found == local_by_account_.end() ? 0 : found->second;
    if (own >= per_local_account_) return peer.account ? Refusal::kAccountShareTaken : Refusal::kUnknownShareTaken;
    if (others_full) return Refusal::kKeptForServiceAccounts;
    local_by_account_[key] = own + 1;
    holder = Holder{true, kept, key};
  } else {
    const auto found = remote_by_address_.find(peer.address);
    const int own = found == remote_by_address_.end() ? 0 : found->second;
    if (own >= per_remote_peer_) return Refusal::kPeerShareTaken;
    // With a total of 10 and a loopback reserve of 3, remote streams stop at 7, however many
    // addresses they come from.
    if (remote_open_ >= total_ - loopback_reserve_) return Refusal::kRemoteShareTaken;
    if (others_full) return Refusal::kKeptForServiceAccounts;
    remote_by_address_[peer.address] = own + 1;
    ++remote_open_;
    holder = Holder{false, false, peer.address};
  }
  ++open_;
  if (kept) ++kept_open_;
  return Refusal::kNone;
}

// Must be called once for each Take that returned kNone, with the holder it filled, because the
// counters are lowered without checking that the place is still held.
void StreamPlaces::Give(const Holder& holder) {
  std::lock_guard lock(mutex_);
  --open_;
  if (holder.kept) --kept_open_;
  std::map<std::string, int>& shares = holder.local ? local_by_account_ : remote_by_address_;
  if (!holder.local) --remote_open_;
  const auto found = shares.find(holder.key);
  // Erasing a share that reaches zero keeps the map limited to peers with open streams, not each
  // address ever seen.
  if (found != shares.end() && --found->second <= 0) shares.erase(found);
}

int StreamPlaces::Open() const {
  // The result is a snapshot and may be outdated once the lock is released, so Take makes its own
  // check.
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace brenmoor::service
