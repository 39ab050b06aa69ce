// The account behind a loopback TCP connection, read from the kernel's TCP
// socket tables: the peer's socket is listed there with its owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/net_tables/net_tables.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

// An endpoint as the table writes it: the address's bytes as stored, read as
// 32-bit words and printed in hexadecimal, then the port.
std::optional<std::string> TableEndpoint(const sockaddr_storage& address) {
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(v4.sin_addr.s_addr), ntohs(v4.sin_port));
    return text;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint32_t words[4];
    static_assert(sizeof words == sizeof v6.sin6_addr);
    std::memcpy(words, &v6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                  ntohs(v6.sin6_port));
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> LocalPeerAccount(int connected_fd, const std::filesystem::path& proc_root) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return std::nullopt;
  length = sizeof theirs;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return std::nullopt;
  if (ours.ss_family != theirs.ss_family) return std::nullopt;
  // The peer's socket: its local end is our peer, its remote end is us.
  const auto local = TableEndpoint(theirs);
  const auto remote = TableEndpoint(ours);
  if (!local || !remote) return std::nullopt;
  const auto table = proc_text::ReadFile(proc_root / "net" / (ours.ss_family == AF_INET ? "tcp" : "tcp6"));
  if (!table) return std::nullopt;
  std::string_view rest = *table;
  proc_text::NextLine(rest);  // column titles
  while (!rest.empty()) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = proc_text::SplitFields(proc_text::NextLine(rest));
    if (fields.size() < 8 || fields[1] != *local || fields[2] != *remote) continue;
    const auto uid = proc_text::ParseUnsigned(fields[7]);
    if (!uid) return std::nullopt;
    return static_cast<uid_t>(*uid);
  }
  return std::nullopt;
}

}  // namespace brenmoor::platform
