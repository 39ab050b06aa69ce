#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>

namespace brenmoor::platform {

// One dump of the kernel's socket diagnostics (what `ss` asks) over `fd`, a
// NETLINK_SOCK_DIAG socket: the sockets of `family` and `protocol` in one of
// `states` (a mask of 1 << state), with the `extensions` asked for (a mask of
// 1 << (INET_DIAG_x - 1)). Each socket's message goes to `each`. Returns 0
// when the dump ended, else the error number of the failure.
int DumpSocketDiagnostics(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
                          std::uint8_t extensions, const std::function<void(const nlmsghdr&)>& each);

}  // namespace brenmoor::platform
