#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "Platform/net_tables/net_tables.h"
#include "Platform/net_tables/socket_diagnostics.h"
#include "Platform/process/unique_fd.h"

namespace brenmoor::platform {
namespace {

// Every state but TIME_WAIT (6), the request sockets of a handshake (12)
// and sockets bound but never used (13): none of those has an owner, and a
// busy machine holds tens of thousands of the first kind.
constexpr std::uint32_t kOwnedStates = 0xFFEu & ~(1u << 6);

std::string AddressText(int family, const std::uint32_t (&words)[4]) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, words, text, sizeof text);
  return text;
}

}  // namespace

int DumpSocketDiagnostics(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
                          std::uint8_t extensions, const std::function<void(const nlmsghdr&)>& each) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = protocol;
  message.request.idiag_ext = extensions;
  message.request.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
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

std::optional<std::vector<SocketOwner>> ReadKernelSocketTable(SocketTable table) {
  const int family = table == SocketTable::kTcp4 || table == SocketTable::kUdp4 ? AF_INET : AF_INET6;
  const int protocol = table == SocketTable::kTcp4 || table == SocketTable::kTcp6 ? IPPROTO_TCP : IPPROTO_UDP;
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return std::nullopt;
  std::vector<SocketOwner> rows;
  const int error = DumpSocketDiagnostics(
      socket.get(), static_cast<std::uint8_t>(family), static_cast<std::uint8_t>(protocol), kOwnedStates, 0,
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

}  // namespace brenmoor::platform
