#pragma once

#include <linux/netlink.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace brenmoor::platform {

// One dump of the kernel's socket diagnostics (what `ss` asks) over `fd`, a
// NETLINK_SOCK_DIAG socket: the sockets of `family` and `protocol` in one of
// `states` (a mask of 1 << state), with the `extensions` asked for (a mask of
// 1 << (INET_DIAG_x - 1)). Each socket's message goes to `each`. Returns 0
// when the dump ended, else the error number of the failure.
int DumpSocketDiagnostics(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
                          std::uint8_t extensions, const std::function<void(const nlmsghdr&)>& each);

// A connected TCP socket of this network namespace as the kernel's socket
// diagnostics tell it: its state and its owner.
struct ConnectedTcpSocket {
  std::uint8_t state = 0;
  uid_t owner = 0;
};

// The one TCP socket whose local end is `local` and whose remote end is
// `remote`, from one exact look-up of that address pair (no walk of the
// tables). A socket listening on `local` or one waiting out TIME_WAIT there
// does not count. IPv4 addresses may be given in either form: a socket made
// as IPv4 and one made dual-stack are found alike. A link-local pair is
// looked up on the interface of its zone. Empty when no such socket is
// listed or the kernel does not answer.
std::optional<ConnectedTcpSocket> FindTcpConnection(const sockaddr_storage& local, const sockaddr_storage& remote);

}  // namespace brenmoor::platform
