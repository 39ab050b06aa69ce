// The account behind a loopback TCP connection: the peer's socket is listed
// by the kernel with its owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "Platform/net_tables/net_tables.h"
#include "Platform/net_tables/socket_diagnostics.h"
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

// Every owner of a connected socket whose local end is `local` in `table`
// and, when given, whose remote end is `remote`. Listening sockets and
// those waiting out TIME_WAIT (listed as root's, and no longer anyone's) are
// left out.
void AddOwnersOfLocalEnd(const std::filesystem::path& table_file, const std::string& local,
                         const std::optional<std::string>& remote, std::set<uid_t>& owners, bool& read_any) {
  const auto table = proc_text::ReadFile(table_file);
  if (!table) return;
  read_any = true;
  std::string_view rest = *table;
  proc_text::NextLine(rest);  // column titles
  while (!rest.empty()) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = proc_text::SplitFields(proc_text::NextLine(rest));
    if (fields.size() < 8 || fields[1] != local) continue;
    if (remote && fields[2] != *remote) continue;
    if (fields[3] == "0A" || fields[3] == "06") continue;
    if (const auto uid = proc_text::ParseUnsigned(fields[7])) owners.insert(static_cast<uid_t>(*uid));
  }
}

// `address` as an IPv4 socket would be listed (empty when it is no IPv4
// address, also not in its mapped form) and as an IPv6 one would be (the
// mapped form of an IPv4 address). A client on a dual-stack socket reaches
// an IPv4 address through its mapped form, while a dual-stack listener
// names an IPv4 client by its mapped address.
struct TableForms {
  std::optional<std::string> tcp;
  std::optional<std::string> tcp6;
};

TableForms FormsOf(const sockaddr_storage& address) {
  TableForms forms;
  sockaddr_storage v4_storage{};
  sockaddr_storage v6_storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(v4_storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(v6_storage);
  if (address.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    forms.tcp = TableEndpoint(v4_storage);
    forms.tcp6 = TableEndpoint(v6_storage);
  } else if (address.ss_family == AF_INET6) {
    v6 = reinterpret_cast<const sockaddr_in6&>(address);
    forms.tcp6 = TableEndpoint(v6_storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      v4.sin_family = AF_INET;
      v4.sin_port = v6.sin6_port;
      std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
      forms.tcp = TableEndpoint(v4_storage);
    }
  }
  return forms;
}

}  // namespace

std::optional<uid_t> LocalSocketOwner(const sockaddr_storage& peer, const std::filesystem::path& proc_root) {
  std::set<uid_t> owners;
  bool read_any = false;
  const TableForms forms = FormsOf(peer);
  if (forms.tcp) AddOwnersOfLocalEnd(proc_root / "net" / "tcp", *forms.tcp, std::nullopt, owners, read_any);
  if (forms.tcp6) AddOwnersOfLocalEnd(proc_root / "net" / "tcp6", *forms.tcp6, std::nullopt, owners, read_any);
  if (!read_any || owners.size() != 1) return std::nullopt;
  return *owners.begin();
}

std::optional<uid_t> ConnectionPeerAccount(const sockaddr_storage& ours, const sockaddr_storage& theirs) {
  // The peer's socket: its local end is our peer, its remote end is us.
  const std::optional<ConnectedTcpSocket> peer = FindTcpConnection(theirs, ours);
  if (!peer) return std::nullopt;
  return peer->owner;
}

std::optional<uid_t> LocalPeerAccount(int connected_fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return std::nullopt;
  length = sizeof theirs;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return std::nullopt;
  return ConnectionPeerAccount(ours, theirs);
}

bool IsAddressOfThisMachine(const sockaddr_storage& address) {
  in_addr v4{};
  const in6_addr* v6 = nullptr;
  if (address.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  } else if (address.ss_family == AF_INET6) {
    v6 = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(v6)) {
      std::memcpy(&v4, &v6->s6_addr[12], 4);
      v6 = nullptr;
    }
  } else {
    return false;
  }
  if (v6 == nullptr && (ntohl(v4.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* item = list; item != nullptr && !found; item = item->ifa_next) {
    if (item->ifa_addr == nullptr) continue;
    if (v6 == nullptr && item->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (v6 != nullptr && item->ifa_addr->sa_family == AF_INET6) {
      // A link-local address is the same on the wire whatever zone names it.
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(item->ifa_addr)->sin6_addr, v6, sizeof *v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace brenmoor::platform
