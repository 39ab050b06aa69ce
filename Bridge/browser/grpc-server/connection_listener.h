#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::service {

// The listening sockets of the telemetry port. The service accepts its
// connections itself and hands each to gRPC as its descriptor, so that a
// call is known by its own connection ("fd:<n>") rather than by the
// client's address and port, which another account's socket can share
// (SO_REUSEADDR) while it is connected elsewhere or to another address of
// this machine.
class ConnectionListener {
 public:
  // Binds and listens on `address` ("host:port", "[v6 address]:port"; port 0
  // picks a free one) as gRPC binds it: a wildcard host (0.0.0.0, :: or
  // none) listens on every address of both families from one dual-stack
  // socket (IPv4 alone on a machine without IPv6), a name on each address
  // it stands for, all on one port. No port sharing (SO_REUSEPORT): a second
  // service fails to bind. Null when nothing could be bound.
  static std::unique_ptr<ConnectionListener> Open(const std::string& address);

  ~ConnectionListener();
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  int port() const { return port_; }

  // Accepts on a thread of `runtime` and hands every connection, a
  // non-blocking socket that `accepted` then owns, to `accepted`.
  void Start(platform::Runtime& runtime, std::function<void(int fd)> accepted);
  // Ends the accepting and closes the listening sockets; connections handed
  // over stay. Harmless when repeated.
  void Stop();

 private:
  ConnectionListener() = default;
  void AcceptLoop(platform::StopSignal stop);

  std::vector<platform::UniqueFd> listeners_;
  platform::UniqueFd wake_;  // an eventfd that ends the accept thread's poll
  int port_ = 0;
  platform::Runtime* runtime_ = nullptr;
  std::function<void(int fd)> accepted_;
  platform::StopSignal stop_;
  platform::RuntimeThread thread_;
};

}  // namespace brenmoor::service
