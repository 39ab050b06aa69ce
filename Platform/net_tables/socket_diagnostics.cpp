#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Platform/net_tables/net_tables.h"
#include "Platform/net_tables/socket_diagnostics.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/process/unique_fd.h"

namespace brenmoor::platform {
namespace {

// Every state but TIME_WAIT (6), the request sockets of a handshake (12)
// and sockets bound but never used (13): none of those has an owner, and a
// busy machine holds tens of thousands of the first kind.
constexpr std::uint32_t kOwnedStates = 0xFFEu & ~(1u << 6);
constexpr std::uint32_t kListening = 1u << 10;
// The kernel's state of a request socket of a handshake, which the TCP
// state names do not list.
constexpr std::uint8_t kNewSynReceived = 12;

std::string AddressText(int family, const std::uint32_t (&words)[4]) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, words, text, sizeof text);
  return text;
}

// The value under `name` of the two-line block of `prefix` ("Tcp:"): a line
// of names, then a line of values.
std::optional<std::uint64_t> SnmpValue(std::string_view text, std::string_view prefix, std::string_view name) {
  std::string_view rest = text;
  std::optional<std::string_view> names;
  while (!rest.empty()) {
    const std::string_view line = proc_text::NextLine(rest);
    if (!line.starts_with(prefix)) continue;
    if (!names) {
      names = line;
      continue;
    }
    const auto keys = proc_text::SplitFields(*names);
    const auto values = proc_text::SplitFields(line);
    for (std::size_t i = 1; i < keys.size() && i < values.size(); ++i) {
      if (keys[i] == name) return proc_text::ParseUnsigned(values[i]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<SocketOwner>> DumpRows(int family, int protocol, std::uint32_t states) {
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return std::nullopt;
  std::vector<SocketOwner> rows;
  const int error = DumpSocketDiagnostics(
      socket.get(), static_cast<std::uint8_t>(family), static_cast<std::uint8_t>(protocol), states, 0,
      [&rows](const nlmsghdr& header) {
        const auto* socket_row = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
        SocketOwner row;
        std::uint32_t words[4];
        std::memcpy(words, socket_row->id.idiag_src, sizeof words);
        row.local_address = AddressText(socket_row->idiag_family, words);
        row.local_port = ntohs(socket_row->id.idiag_sport);
        row.state = socket_row->idiag_state;
        row.inode = socket_row->idiag_inode;
        rows.push_back(std::move(row));
      });
  if (error != 0) return std::nullopt;
  return rows;
}


}  // namespace

namespace {

// A socket diagnostics request as the kernel takes it: the netlink header
// and the request, in one datagram.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest NewDiagRequest(std::uint16_t flags, std::uint8_t family, std::uint8_t protocol, std::uint32_t states) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = protocol;
  message.request.idiag_states = states;
  return message;
}

// False with errno set when the datagram was not sent.
bool SendToKernel(int fd, const DiagRequest& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0;
}

}  // namespace

int DumpSocketDiagnostics(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
                          std::uint8_t extensions, const std::function<void(const nlmsghdr&)>& each) {
  DiagRequest message = NewDiagRequest(NLM_F_REQUEST | NLM_F_DUMP, family, protocol, states);
  message.request.idiag_ext = extensions;
  if (!SendToKernel(fd, message)) return errno;
  alignas(nlmsghdr) std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return errno;
    if (received == 0) return EIO;
    auto length = static_cast<std::uint32_t>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return 0;
      // An error here is the kernel's answer to the whole request (no such
      // protocol module, for one).
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return error->error < 0 ? -error->error : EIO;
      }
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        each(*header);
      }
    }
  }
}

namespace {

// One end of a pair as the look-up takes it: an IPv4 address (also one given
// in its mapped form) or an IPv6 one with its zone.
struct LookupEnd {
  bool v4 = false;
  std::uint32_t words[4] = {};
  std::uint16_t port = 0;  // network order
  std::uint32_t zone = 0;
};

std::optional<LookupEnd> LookupEndOf(const sockaddr_storage& address) {
  LookupEnd end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end.v4 = true;
    std::memcpy(&end.words[0], &v4.sin_addr, 4);
    end.port = v4.sin_port;
    return end;
  }
  if (address.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  end.port = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    end.v4 = true;
    std::memcpy(&end.words[0], &v6.sin6_addr.s6_addr[12], 4);
    return end;
  }
  std::memcpy(end.words, &v6.sin6_addr, sizeof end.words);
  end.zone = v6.sin6_scope_id;
  return end;
}

}  // namespace

std::optional<ConnectedTcpSocket> FindTcpConnection(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const std::optional<LookupEnd> near = LookupEndOf(local);
  const std::optional<LookupEnd> far = LookupEndOf(remote);
  if (!near || !far || near->v4 != far->v4) return std::nullopt;
  // No NLM_F_DUMP: the kernel looks the pair up in its connection hash and
  // answers that socket alone, however many others there are. Sockets made
  // dual-stack and connected over IPv4 sit in the same hash as IPv4 ones,
  // so the IPv4 form finds both.
  DiagRequest message = NewDiagRequest(NLM_F_REQUEST, near->v4 ? AF_INET : AF_INET6, IPPROTO_TCP, ~0u);
  message.request.id.idiag_sport = near->port;
  message.request.id.idiag_dport = far->port;
  std::memcpy(message.request.id.idiag_src, near->words, sizeof near->words);
  std::memcpy(message.request.id.idiag_dst, far->words, sizeof far->words);
  // A socket connected to a link-local address is bound to its interface
  // and found only there.
  message.request.id.idiag_if = near->zone != 0 ? near->zone : far->zone;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return std::nullopt;
  if (!SendToKernel(socket.get(), message)) return std::nullopt;
  // The kernel answers within the send: the reply (one socket, or "no such
  // socket") is queued before sendto returns, so a reply that is not there
  // is no reply.
  alignas(nlmsghdr) std::array<char, 8 * 1024> buffer;
  ssize_t received = 0;
  do {
    received = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;
  auto length = static_cast<std::uint32_t>(received);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel's look-up falls back to a socket listening on the local
    // end; one waiting out TIME_WAIT (listed as root's) or a half-open
    // request is no one's connection.
    if (found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_TIME_WAIT ||
        found->idiag_state == kNewSynReceived) {
      return std::nullopt;
    }
    if (found->id.idiag_sport != near->port || found->id.idiag_dport != far->port) return std::nullopt;
    return ConnectedTcpSocket{found->idiag_state, static_cast<uid_t>(found->idiag_uid)};
  }
  return std::nullopt;
}

std::optional<std::vector<SocketOwner>> ReadKernelSocketTable(SocketTable table) {
  const int family = table == SocketTable::kTcp4 || table == SocketTable::kUdp4 ? AF_INET : AF_INET6;
  const int protocol = table == SocketTable::kTcp4 || table == SocketTable::kTcp6 ? IPPROTO_TCP : IPPROTO_UDP;
  return DumpRows(family, protocol, kOwnedStates);
}

std::optional<TcpTableSignature> ParseTcpTableSignature(std::string_view snmp, std::string_view sockstat) {
  const auto active = SnmpValue(snmp, "Tcp:", "ActiveOpens");
  const auto passive = SnmpValue(snmp, "Tcp:", "PassiveOpens");
  std::optional<std::uint64_t> in_use;
  std::string_view rest = sockstat;
  while (!rest.empty()) {
    const std::string_view line = proc_text::NextLine(rest);
    if (!line.starts_with("TCP:")) continue;
    const auto fields = proc_text::SplitFields(line);
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
      if (fields[i] == "inuse") in_use = proc_text::ParseUnsigned(fields[i + 1]);
    }
    break;
  }
  if (!active || !passive || !in_use) return std::nullopt;
  return TcpTableSignature{*active + *passive, *in_use};
}

KernelTcp4Table::KernelTcp4Table(std::shared_ptr<Runtime> runtime)
    : runtime_(runtime ? std::move(runtime) : SystemRuntime()) {}

std::uint64_t KernelTcp4Table::ConnectionListings() const {
  std::lock_guard lock(mutex_);
  return connection_listings_;
}

std::optional<TcpTableSignature> KernelTcp4Table::ReadSignature() {
  // Both files belong to the network namespace they were opened in, this
  // service's, as do the sockets the diagnostics list.
  if (!snmp_) snmp_ = UniqueFd(::open("/proc/net/snmp", O_RDONLY | O_CLOEXEC));
  if (!sockstat_) sockstat_ = UniqueFd(::open("/proc/net/sockstat", O_RDONLY | O_CLOEXEC));
  if (!snmp_ || !sockstat_) return std::nullopt;
  const auto snmp = proc_text::RereadOpenFile(snmp_.get());
  const auto sockstat = proc_text::RereadOpenFile(sockstat_.get());
  if (!snmp || !sockstat) return std::nullopt;
  return ParseTcpTableSignature(*snmp, *sockstat);
}

std::optional<std::vector<SocketOwner>> KernelTcp4Table::Read() {
  std::lock_guard lock(mutex_);
  // The listening sockets first, then the counters, then (when needed) the
  // connections: a socket that comes meanwhile leaves counters that differ
  // at the next read, which then lists again.
  auto rows = DumpRows(AF_INET, IPPROTO_TCP, kListening);
  if (!rows) return std::nullopt;
  auto signature = ReadSignature();
  // The tables also count the listening sockets, just listed.
  if (signature) signature->in_use -= std::min<std::uint64_t>(signature->in_use, rows->size());
  const SteadyTime now = runtime_->SteadyNow();
  if (signature && signature->in_use == 0) {
    // No connection at all: nothing to walk the table for.
    connections_.clear();
    listed_signature_ = signature;
    listed_at_ = now;
  } else if (!signature || !listed_signature_ || *signature != *listed_signature_ || now - listed_at_ >= kRowsServe) {
    auto connections = DumpRows(AF_INET, IPPROTO_TCP, kOwnedStates & ~kListening);
    if (!connections) return std::nullopt;
    connections_ = std::move(*connections);
    listed_signature_ = signature;
    listed_at_ = now;
    ++connection_listings_;
  }
  rows->insert(rows->end(), connections_.begin(), connections_.end());
  return rows;
}

}  // namespace brenmoor::platform
