#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Bridge/browser/grpc-server/stream_places.h"
#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::service {

// How many connections the telemetry port holds and for how long one may
// stay silent. Zero members are derived from the descriptor limit.
struct ConnectionLimits {
  // A gRPC client sends the connection preface and its SETTINGS frame as
  // soon as it connects; a few seconds leave room for a slow network, and
  // a connection still silent then is closed.
  std::chrono::milliseconds preface_timeout{5000};
  // The soft RLIMIT_NOFILE when 0.
  int descriptor_limit = 0;
  // Descriptors the port leaves free for everything else of the service
  // (web server, database, models, logs, the process table's files): a new
  // connection is closed at once when fewer would stay free.
  int descriptor_reserve = 0;
  // Connections of the port at once, and the share of one local account or
  // one remote network (an IPv4 /24, an IPv6 /64) of them.
  int max_connections = 0;
  int max_per_owner = 0;
  // The accounts that always find room (root and the account the service
  // runs as when empty).
  std::set<uid_t> kept_accounts;
  // How many descriptors the process holds; unset: the count the kernel
  // gives as the size of /proc/self/fd.
  std::function<int()> open_descriptors;
  // The owner of the socket at the other end; unset:
  // platform::ConnectionPeerAccount.
  std::function<std::optional<uid_t>(const sockaddr_storage& ours, const sockaddr_storage& theirs)> peer_account;

  // The figures of a descriptor limit of `limit`: a quarter of it kept in
  // reserve (at least 256, or half of a smaller limit), an eighth of it for
  // the port (32 to 1024), a sixteenth of that (at least 4) for each account
  // or network.
  static ConnectionLimits ForDescriptorLimit(int limit);
};

// The listening sockets of the telemetry port. The service accepts its
// connections itself and hands each to gRPC as its descriptor, so that a
// call is known by its own connection ("fd:<n>") rather than by the
// client's address and port, which another account's socket can share
// (SO_REUSEADDR) while it is connected elsewhere or to another address of
// this machine.
//
// A connection is handed over only once its client preface and SETTINGS
// frame have arrived, looked at without being read, so gRPC reads every
// byte itself; one that has not sent them within the time-out, or sends
// something else, is closed. Who is at the other end is found once, at the
// accept, and each account and remote network holds at most its share of
// the port's connections, the port itself never more than its cap nor any
// of the descriptors kept in reserve.
class ConnectionListener {
 public:
  // Binds and listens on `address` ("host:port", "[v6 address]:port"; port 0
  // picks a free one) as gRPC binds it: a wildcard host (0.0.0.0, :: or
  // none) listens on every address of both families from one dual-stack
  // socket (IPv4 alone on a machine without IPv6), a name on each address
  // it stands for, all on one port. No port sharing (SO_REUSEPORT): a second
  // service fails to bind. Null when nothing could be bound.
  static std::unique_ptr<ConnectionListener> Open(const std::string& address, ConnectionLimits limits = {});

  ~ConnectionListener();
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  int port() const { return port_; }
  // The figures in force, the derived ones filled in.
  const ConnectionLimits& limits() const { return limits_; }

  // Accepts on a thread of `runtime` (whose clock times the preface) and
  // hands every connection that sent its preface, a non-blocking socket
  // that `accepted` then owns, to `accepted`.
  void Start(platform::Runtime& runtime, std::function<void(int fd)> accepted);
  // Ends the accepting, closes the listening sockets and the connections not
  // handed over; connections handed over stay. Harmless when repeated.
  void Stop();

  // Who is at the other end of the connection a call names ("fd:<n>"), as
  // found when it was accepted, while that descriptor is still the
  // connection handed over; empty otherwise.
  std::optional<StreamPeer> PeerOf(std::string_view grpc_peer) const;

  // Connections waiting for their preface, and those handed over that are
  // still counted.
  int WaitingConnections() const;
  int HandedConnections() const;

 private:
  ConnectionListener() = default;

  struct Waiting {
    platform::UniqueFd fd;
    platform::SteadyTime deadline;
    StreamPeer peer;
    StreamPlaces::Holder holder;
    int wanted = 0;  // bytes of preface and SETTINGS looked for
  };
  struct Handed {
    ino_t inode = 0;
    StreamPeer peer;
    StreamPlaces::Holder holder;
  };
  enum class Closed { kSilent, kNotHttp2, kReserve, kShare, kCount };

  void AcceptLoop(platform::StopSignal stop);
  void ClockLoop(platform::StopSignal stop);
  // Accepts one connection and keeps, counts or closes it; false when none
  // was waiting (or accepting failed).
  bool AcceptOne(int listening_fd);
  // Looks at what connection `index` of waiting_ has sent so far: true when
  // its preface is complete and it now counts as handed over; it is closed
  // when it sent something else or left, and waits on otherwise.
  bool ExamineWaiting(std::size_t index, short events);
  void CloseOverdue();
  // Gives back the places of handed connections gRPC has closed: those of
  // `key`'s holder alone, or every one.
  void ForgetClosed(const std::string* key);
  void NoteClosed(Closed why);
  void WakeAcceptLoop();

  ConnectionLimits limits_;
  std::vector<platform::UniqueFd> listeners_;
  platform::UniqueFd wake_;  // an eventfd that ends the accept thread's poll
  int port_ = 0;
  platform::Runtime* runtime_ = nullptr;
  std::function<void(int fd)> accepted_;
  platform::StopSignal stop_;
  platform::RuntimeThread thread_;
  platform::RuntimeThread clock_thread_;

  // The places of the port's connections, by local account or remote network.
  std::unique_ptr<StreamPlaces> places_;
  mutable std::mutex mutex_;
  std::vector<Waiting> waiting_;             // the accept thread's alone
  std::map<int, Handed> handed_;             // under mutex_
  platform::StopSignal clock_wake_;          // under mutex_: ends the clock's pause
  bool overdue_ = false;                     // under mutex_: the clock found a deadline passed
  std::optional<platform::SteadyTime> last_full_sweep_;
  // Closed connections not yet logged, and when the last line went out: a
  // flood is told in a line a minute, not a line a connection.
  int closed_counts_[static_cast<int>(Closed::kCount)] = {};
  std::optional<platform::SteadyTime> last_report_;
};

}  // namespace brenmoor::service
