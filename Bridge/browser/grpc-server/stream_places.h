#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::service {

// The address part of a peer as gRPC names it: "ipv4:10.0.0.2:5000" gives
// "10.0.0.2", "ipv6:[fe80::1%eth0]:5000" (or with the brackets and the zone
// sign written "%5B...%25...%5D") gives "fe80::1%eth0"; a Unix socket peer
// gives "unix".
std::string PeerAddress(std::string_view peer);

// The address and port of an "ipv4:" or "ipv6:" peer (a link-local one with
// its zone); empty for anything else.
std::optional<sockaddr_storage> PeerSocketAddress(std::string_view peer);

// Whether a peer is this machine: a loopback address (also as an IPv4-mapped
// IPv6 address) or a Unix socket.
bool IsLoopbackPeer(std::string_view peer);

// The local account that owns the peer's socket, when the peer is a socket
// of this machine (platform::LocalSocketOwner); empty otherwise.
std::optional<uid_t> PeerSocketOwner(std::string_view peer);

// Who is at the other end of a call's connection, as the stream places
// count it.
struct StreamPeer {
  std::string address;           // for the texts, and the key of a remote address's share
  bool local = false;            // a client of this machine, whichever of its addresses
  std::optional<uid_t> account;  // the owner of the client's socket, when it is local and can be told
};

// The peer of a call. The telemetry port's connections reach gRPC as their
// descriptors ("fd:<n>", the connection's own socket while the call lasts):
// the client is then this machine's when its address is one of this
// machine's, and its account is the owner of the one socket connected from
// its end to ours (platform::ConnectionPeerAccount), so another account's
// socket bound to the same end, connected elsewhere or to another address
// of ours, is not taken for it. A peer named by its address ("ipv4:",
// "ipv6:", "unix:") is judged by that address and the owner of its end.
StreamPeer DescribeStreamPeer(std::string_view peer);

// The peer of a connection whose other end is `theirs` and whose client's
// socket `account` owns (empty when no socket of this machine is its
// other end): local when the account is known or `theirs` is an address of
// this machine.
StreamPeer DescribeConnection(const sockaddr_storage& theirs, std::optional<uid_t> account);

// The network a remote client's connections are counted by: its IPv4 /24
// ("192.0.2.0/24") or its IPv6 /64 ("fd00:0:0:1::/64", a link-local one
// with its zone), since one machine there can take any address of it.
std::string RemoteNetworkOf(const sockaddr_storage& theirs);

// The places of the telemetry stream cap. The port listens on every
// interface, so one remote machine could take every place and lock the
// desktop host out: each remote address gets a share of its own, and the
// remote addresses together leave `loopback_reserve` places that only this
// machine's clients may take. Any local account may connect too, so each
// local account (the owner of the peer's socket, whatever address it
// connected from) gets a share of its own as well, and `kept_reserve`
// places are kept for the `kept_accounts` (root and the service's own
// account, which the desktop host runs as): no other account's streams, no
// remote machine's and none whose account cannot be told take them.
// Thread-safe.
class StreamPlaces {
 public:
  StreamPlaces(int total, int per_remote_peer, int loopback_reserve, int per_local_account, int kept_reserve = 0,
               std::set<uid_t> kept_accounts = {});

  // Root and the account this process runs as.
  static std::set<uid_t> ServiceAccounts();

  enum class Refusal {
    kNone,                    // a place was taken
    kAllTaken,                // every place is taken
    kPeerShareTaken,          // the remote address holds its share already
    kRemoteShareTaken,        // the remote addresses together hold theirs
    kAccountShareTaken,       // the local account holds its share already
    kUnknownShareTaken,       // the local clients whose account cannot be told hold theirs
    kKeptForServiceAccounts,  // the places left are kept for root and the service's account
  };

  // Whose share a place counts toward; Take fills it, Give takes it back.
  struct Holder {
    bool local = false;
    bool kept = false;  // one of the kept accounts' places
    std::string key;    // the account, or the remote address
  };

  // Takes a place for a stream of `peer`, or says why none is given. A local
  // peer whose account cannot be told counts as one account of its own.
  Refusal Take(const StreamPeer& peer, Holder& holder);
  // The same for a peer named as gRPC names it, whose socket `account` owns
  // when the peer is a socket of this machine: local when its account is
  // known or it is a loopback peer.
  Refusal Take(std::string_view peer, std::optional<uid_t> account, Holder& holder);
  // Gives back a place that Take gave.
  void Give(const Holder& holder);
  int Open() const;

 private:
  const int total_;
  const int per_remote_peer_;
  const int loopback_reserve_;
  const int per_local_account_;
  const int kept_reserve_;
  const std::set<uid_t> kept_accounts_;
  mutable std::mutex mutex_;
  int open_ = 0;
  int remote_open_ = 0;
  int kept_open_ = 0;
  std::map<std::string, int> remote_by_address_;
  std::map<std::string, int> local_by_account_;
};

}  // namespace brenmoor::service
