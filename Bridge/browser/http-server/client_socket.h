#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/runtime/runtime.h"

namespace brenmoor::service {

// One accepted connection. Every thread that may still write to it (the
// connection thread, the event-stream lists, a push in progress) holds a
// std::shared_ptr to it, and the descriptor is closed only when the last
// holder lets go: a socket number is never closed under another thread's
// feet and then reused for a different client.
class ClientSocket {
 public:
  // Takes ownership of the connected descriptor `fd`. The send time-out is
  // measured on `runtime`'s clock.
  ClientSocket(int fd, std::chrono::milliseconds send_timeout,
               std::shared_ptr<platform::Runtime> runtime = platform::SystemRuntime());
  ~ClientSocket();

  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  int fd() const { return fd_; }

  // Writes all of `data` under this client's write lock, so that two senders
  // (a push and the heartbeat) never interleave their bytes, continuing after
  // partial writes. False when the peer is gone, on any error, or when the
  // whole message could not be written within the send time-out: a client
  // that stopped reading must not hold the pushing thread. Never raises
  // SIGPIPE.
  bool SendAll(std::string_view data);
  // The same for `head` followed by `body`, handed to the system together
  // (one write when the socket has room), so that an answer's body is sent
  // from where it lies instead of being copied behind its head first.
  bool SendAll(std::string_view head, std::string_view body);

  // Writes what the socket takes of `data` now, without waiting, under the
  // same write lock: the count of bytes written (0 when the socket has no
  // room), empty when the peer is gone or on any error. Never raises SIGPIPE.
  std::optional<std::size_t> SendSome(std::string_view data);

  // True once any byte of an answer has been handed to the system.
  bool HasSent() const { return has_sent_.load(std::memory_order_relaxed); }

  // Ends both directions so that a thread blocked on the socket returns at
  // once; the descriptor itself stays open until the last holder lets go.
  void Shutdown();

  // Low latency and keep-alive probes (30 s idle, then every 10 s) for a
  // long-lived event stream, so a vanished peer is noticed on a quiet stream;
  // and a send buffer of kStreamSendBufferBytes (the kernel doubles it).
  void PrepareForStreaming();
  static constexpr int kStreamSendBufferBytes = 32 * 1024;

  // Whether the peer has closed or reset its end, looked at without waiting.
  // An event-stream client never sends after its request, so anything but
  // silence means it has gone.
  bool PeerHasLeft() const;

 private:
  const int fd_;
  const std::chrono::milliseconds send_timeout_;
  const std::shared_ptr<platform::Runtime> runtime_;
  std::mutex write_mutex_;
  std::atomic<bool> has_sent_{false};
};

}  // namespace brenmoor::service
