#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brenmoor::service {

// The address part of a peer as gRPC names it: "ipv4:10.0.0.2:5000" gives
// "10.0.0.2", "ipv6:[fe80::1]:5000" gives "fe80::1"; a Unix socket peer
// gives "unix".
std::string PeerAddress(std::string_view peer);

// Whether a peer is this machine: a loopback address (also as an IPv4-mapped
// IPv6 address) or a Unix socket.
bool IsLoopbackPeer(std::string_view peer);

// The places of the telemetry stream cap. The port listens on every
// interface, so one remote machine could take every place and lock the
// desktop host out: each remote address gets a share of its own, and the
// remote addresses together leave `loopback_reserve` places that only this
// machine's clients may take. Thread-safe.
class StreamPlaces {
 public:
  StreamPlaces(int total, int per_remote_peer, int loopback_reserve);

  enum class Refusal {
    kNone,            // a place was taken
    kAllTaken,        // every place is taken
    kPeerShareTaken,  // the remote address holds its share already
    kRemoteShareTaken,  // the remote addresses together hold theirs
  };
  // Takes a place for a stream of `peer`, or says why none is given.
  Refusal Take(std::string_view peer);
  // Gives back a place that Take gave to `peer`.
  void Give(std::string_view peer);
  int Open() const;

 private:
  const int total_;
  const int per_remote_peer_;
  const int loopback_reserve_;
  mutable std::mutex mutex_;
  int open_ = 0;
  int remote_open_ = 0;
  std::map<std::string, int> remote_by_address_;
};

}  // namespace brenmoor::service
