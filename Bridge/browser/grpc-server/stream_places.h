#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::service {

// The address part of a peer as gRPC names it: "ipv4:10.0.0.2:5000" gives
// "10.0.0.2", "ipv6:[fe80::1]:5000" (or with the brackets written
// "%5B...%5D") gives "fe80::1"; a Unix socket peer gives "unix".
std::string PeerAddress(std::string_view peer);

// The address and port of an "ipv4:" or "ipv6:" peer; empty for anything else.
std::optional<sockaddr_storage> PeerSocketAddress(std::string_view peer);

// Whether a peer is this machine: a loopback address (also as an IPv4-mapped
// IPv6 address) or a Unix socket.
bool IsLoopbackPeer(std::string_view peer);

// The local account that owns the peer's socket, when the peer is a socket
// of this machine (platform::LocalSocketOwner); empty otherwise.
std::optional<uid_t> PeerSocketOwner(std::string_view peer);

// The places of the telemetry stream cap. The port listens on every
// interface, so one remote machine could take every place and lock the
// desktop host out: each remote address gets a share of its own, and the
// remote addresses together leave `loopback_reserve` places that only this
// machine's clients may take. Any local account may connect too, so each
// local account (the owner of the peer's socket, whatever address it
// connected from) gets a share of its own as well: another account cannot
// take the desktop host's places. Thread-safe.
class StreamPlaces {
 public:
  StreamPlaces(int total, int per_remote_peer, int loopback_reserve, int per_local_account);

  enum class Refusal {
    kNone,              // a place was taken
    kAllTaken,          // every place is taken
    kPeerShareTaken,    // the remote address holds its share already
    kRemoteShareTaken,  // the remote addresses together hold theirs
    kAccountShareTaken,  // the local account holds its share already
  };

  // Whose share a place counts toward; Take fills it, Give takes it back.
  struct Holder {
    bool local = false;
    std::string key;  // the account, or the remote address
  };

  // Takes a place for a stream of `peer`, whose socket `account` owns when
  // the peer is a socket of this machine, or says why none is given. A
  // loopback peer whose account cannot be told counts as one account of
  // its own.
  Refusal Take(std::string_view peer, std::optional<uid_t> account, Holder& holder);
  // Gives back a place that Take gave.
  void Give(const Holder& holder);
  int Open() const;

 private:
  const int total_;
  const int per_remote_peer_;
  const int loopback_reserve_;
  const int per_local_account_;
  mutable std::mutex mutex_;
  int open_ = 0;
  int remote_open_ = 0;
  std::map<std::string, int> remote_by_address_;
  std::map<std::string, int> local_by_account_;
};

}  // namespace brenmoor::service
