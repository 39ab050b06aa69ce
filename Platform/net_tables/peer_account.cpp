// The account behind a loopback TCP connection, read from the kernel's TCP
// socket tables: the peer's socket is listed there with its owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <set>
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

// Every owner of a connected socket whose local end is `local` in `table`.
// Listening sockets and those waiting out TIME_WAIT (listed as root's, and
// no longer anyone's) are left out.
void AddOwnersOfLocalEnd(const std::filesystem::path& table_file, const std::string& local, std::set<uid_t>& owners,
                         bool& read_any) {
  const auto table = proc_text::ReadFile(table_file);
  if (!table) return;
  read_any = true;
  std::string_view rest = *table;
  proc_text::NextLine(rest);  // column titles
  while (!rest.empty()) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = proc_text::SplitFields(proc_text::NextLine(rest));
    if (fields.size() < 8 || fields[1] != local) continue;
    if (fields[3] == "0A" || fields[3] == "06") continue;
    if (const auto uid = proc_text::ParseUnsigned(fields[7])) owners.insert(static_cast<uid_t>(*uid));
  }
}

}  // namespace

std::optional<uid_t> LocalSocketOwner(const sockaddr_storage& peer, const std::filesystem::path& proc_root) {
  std::set<uid_t> owners;
  bool read_any = false;
  if (peer.ss_family == AF_INET) {
    if (const auto local = TableEndpoint(peer)) AddOwnersOfLocalEnd(proc_root / "net" / "tcp", *local, owners, read_any);
    // A client on a dual-stack socket reaches an IPv4 address through its
    // mapped form; the server names it by the IPv4 address all the same.
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    sockaddr_storage v6_storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(v6_storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    if (const auto local = TableEndpoint(v6_storage)) {
      AddOwnersOfLocalEnd(proc_root / "net" / "tcp6", *local, owners, read_any);
    }
  } else if (peer.ss_family == AF_INET6) {
    if (const auto local = TableEndpoint(peer)) {
      AddOwnersOfLocalEnd(proc_root / "net" / "tcp6", *local, owners, read_any);
    }
    // A dual-stack listener names an IPv4 client by its mapped address,
    // while the client's own socket is an IPv4 one.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      sockaddr_storage v4_storage{};
      auto& v4 = reinterpret_cast<sockaddr_in&>(v4_storage);
      v4.sin_family = AF_INET;
      v4.sin_port = v6.sin6_port;
      std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
      if (const auto local = TableEndpoint(v4_storage)) {
        AddOwnersOfLocalEnd(proc_root / "net" / "tcp", *local, owners, read_any);
      }
    }
  }
  if (!read_any || owners.size() != 1) return std::nullopt;
  return *owners.begin();
}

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
