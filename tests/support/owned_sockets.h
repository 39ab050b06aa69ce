#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Loopback connections owned by an account of the test's choosing, for the
// tests that find a connection's owner from the kernel's socket tables.

namespace brenmoor::testing {

// An IPv4 or IPv6 address (IPv6 with `zone` for a link-local one) and port.
inline sockaddr_storage Endpoint(const char* address, int port, std::uint32_t zone = 0) {
  sockaddr_storage storage{};
  if (auto& v4 = reinterpret_cast<sockaddr_in&>(storage); ::inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return storage;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  EXPECT_EQ(::inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  v6.sin6_scope_id = zone;
  return storage;
}

inline socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A TCP listener on `address` (a dual-stack one for an IPv6 address).
inline int ListenOn(const sockaddr_storage& address) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(address)), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

// A TCP connection to `to` whose socket `account` owns (the kernel lists a
// socket as its maker's file-system account's), bound to `from` when given.
// Like gRPC's own client sockets it allows SO_REUSEADDR, so another socket
// may be bound to its end while it is connected. -1 when it cannot connect.
inline int ConnectAs(uid_t account, const sockaddr_storage& to, const sockaddr_storage* from = nullptr) {
  ::setfsuid(account);
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(::geteuid());
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if ((from != nullptr && ::bind(fd, reinterpret_cast<const sockaddr*>(from), LengthOf(*from)) != 0) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), LengthOf(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace brenmoor::testing
