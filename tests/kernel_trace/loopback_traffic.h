/*
 * Opens a TCP connection from this process to itself and pushes a known number of bytes through it
 * both ways, so a trace has traffic of known size to find.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace brenmoor::testing {

// Six times the 8192-byte chunk, so each direction takes several sends.
inline constexpr std::size_t kPayload = 48 * 1024;

// A loopback TCP connection of this process, with `kPayload` bytes sent one
// way and echoed back.
class LoopbackTraffic {
 public:
  LoopbackTraffic() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at zero for the kernel to choose; getsockname then reads it back for the
    // connect.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    if (connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    server_ = accept(listener_, nullptr, nullptr);
  }
  ~LoopbackTraffic() {
    for (const int fd : {client_, server_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool Exchange() {
    // Covers each failure in the constructor, since they all leave `server_` negative.
    if (server_ < 0) return false;
    const std::string data(kPayload, 'x');
    return Pump(client_, server_, data) && Pump(server_, client_, data);
  }

 private:
  // Alternates sends and receives of at most 8192 bytes, so a single thread drains the socket
  // before it could block on a full buffer.
  static bool Pump(int from, int to, const std::string& data) {
    std::size_t sent = 0, received = 0;
    char buffer[8192];
    while (received < data.size()) {
      if (sent < data.size()) {
        const ssize_t n = send(from, data.data() + sent, std::min<std::size_t>(8192, data.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
      const ssize_t n = recv(to, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received += static_cast<std::size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
};

}  // namespace brenmoor::testing
