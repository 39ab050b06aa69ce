/*
 * Turns the kernel's running per-socket TCP byte counters into send and receive events. start()
 * opens the netlink socket and must succeed before process(), which loops on its caller's thread:
 * it dumps the IPv4 and IPv6 sockets into one map, finds the owning pid of each inode, and
 * delivers the growth since the previous map. stop() only raises a signal that the loop tests
 * before each round, so a dump under way is not cut short by it.
 */
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/kernel_trace/trace_backends.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/net_tables/socket_diagnostics.h"

namespace krabs {
namespace {

// One socket's reading. The inode leads to the owning pid; the endpoints are a template that Emit
// copies and completes with pid, direction and size.
struct SocketBytes {
  std::uint64_t inode = 0;
  bool ipv6 = false;
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  tcpip::network_event endpoints;  // addresses and ports
};

class SocketCounterBackend final : public trace_backend {
 public:
  SocketCounterBackend(std::shared_ptr<brenmoor::platform::Runtime> runtime, std::filesystem::path proc_root,
                       std::chrono::milliseconds interval)
      : runtime_(std::move(runtime)), socket_owners_(proc_root), interval_(interval) {}

  ~SocketCounterBackend() override {
    if (fd_ >= 0) close(fd_);
  }

  std::string describe() const override { return "socket byte counters (sock_diag)"; }

  std::uint32_t start(std::uint32_t enable_flags) override {
    if ((enable_flags & tcpip::kEnableFlag) == 0) return EINVAL;
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return static_cast<std::uint32_t>(errno);
    return 0;
  }

  std::uint32_t process(const std::function<void(const event_record&)>& deliver) override {
    bool first = true;
    // The key is not the inode, because inode numbers are reused after a close and sockets without
    // a file all report inode 0, which would merge unrelated counters.
    std::map<std::uint64_t, SocketBytes> known;  // by socket cookie
    while (!stop_.Requested()) {
      std::map<std::uint64_t, SocketBytes> now;
      for (const int family : {AF_INET, AF_INET6}) {
        if (const std::uint32_t status = Dump(family, now); status != 0) return status;
      }
      std::vector<std::uint64_t> inodes;
      inodes.reserve(now.size());
      for (const auto& [cookie, bytes] : now) inodes.push_back(bytes.inode);
      const auto owners = socket_owners_.OwnersOf(inodes);
      for (const auto& [cookie, bytes] : now) {
        const auto owner = owners.find(bytes.inode);
        // Skipped sockets still enter `known` below, so bytes counted while no owner was found are
        // not charged to an owner found at a later reading.
        if (owner == owners.end()) continue;
        const auto before = known.find(cookie);
        // The first reading is the baseline; a socket that appears later
        // counts from its start.
        if (first) continue;
        // With 1000 bytes acknowledged before and 1500 now, 500 are reported; a cookie missing
        // from the previous reading starts from 0, so its whole counter is reported. A counter
        // that went down yields 0 instead of wrapping around.
        const std::uint64_t sent_before = before == known.end() ? 0 : before->second.acked;
        const std::uint64_t received_before = before == known.end() ? 0 : before->second.received;
        Emit(deliver, bytes, owner->second, tcpip::network_event::send,
             bytes.acked >= sent_before ? bytes.acked - sent_before : 0);
        Emit(deliver, bytes, owner->second, tcpip::network_event::receive,
             bytes.received >= received_before ? bytes.received - received_before : 0);
      }
      // Replacing the map instead of merging into it drops closed sockets, so it never outgrows
      // the last reading.
      known = std::move(now);
      first = false;
      runtime_->WaitFor(interval_, stop_);
    }
    return 0;
  }

  void stop() override { stop_.Request(); }

 private:
  static void Emit(const std::function<void(const event_record&)>& deliver, const SocketBytes& bytes,
                   std::uint32_t pid, tcpip::network_event::kind what, std::uint64_t delta) {
    if (delta == 0) return;
    tcpip::network_event event = bytes.endpoints;
    event.pid = pid;
    event.what = what;
    // The event's size has 32 bits: a delta of 5000000000 is reported as 4294967295, where a bare
    // cast would give 705032704.
    event.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(delta, std::numeric_limits<std::uint32_t>::max()));
    // The record points into this local buffer, so `deliver` must copy whatever it wants to keep
    // after it returns.
    tcpip::payload_buffer buffer;
    deliver(tcpip::make_record(event, buffer));
  }

  // Every TCP socket of `family` with its byte counters, into `into`.
  std::uint32_t Dump(int family, std::map<std::uint64_t, SocketBytes>& into) {
    // Sockets in every TCP state are asked for, and the extension bit requests the tcp_info
    // attribute, without which Read adds nothing to the map.
    return static_cast<std::uint32_t>(brenmoor::platform::DumpSocketDiagnostics(
        fd_, static_cast<std::uint8_t>(family), IPPROTO_TCP, ~0U, 1 << (INET_DIAG_INFO - 1),
        [&](const nlmsghdr& header) { Read(&header, family, into); }));
  }

  static void Read(const nlmsghdr* header, int family, std::map<std::uint64_t, SocketBytes>& into) {
    const auto* socket_message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    SocketBytes bytes;
    bytes.inode = socket_message->idiag_inode;
    bytes.ipv6 = family == AF_INET6;
    bytes.endpoints.ipv6 = bytes.ipv6;
    const std::size_t address_length = bytes.ipv6 ? 16 : 4;
    std::memcpy(bytes.endpoints.source.data(), socket_message->id.idiag_src, address_length);
    std::memcpy(bytes.endpoints.destination.data(), socket_message->id.idiag_dst, address_length);
    bytes.endpoints.source_port = ntohs(socket_message->id.idiag_sport);
    bytes.endpoints.destination_port = ntohs(socket_message->id.idiag_dport);
    std::uint64_t cookie = 0;
    // The kernel gives the cookie as two 32-bit words; their bytes together form the 64-bit map
    // key.
    std::memcpy(&cookie, socket_message->id.idiag_cookie, sizeof cookie);

    int attributes_length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*socket_message)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(socket_message + 1); RTA_OK(attribute, attributes_length);
         attribute = RTA_NEXT(attribute, attributes_length)) {
      if (attribute->rta_type != INET_DIAG_INFO) continue;
      tcp_info info{};
      // The kernel's tcp_info may be longer or shorter than the one compiled in, so no more is
      // copied than both have.
      const std::size_t length = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info);
      // Older kernels send a shorter record without the byte counters.
      if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return;
      std::memcpy(&info, RTA_DATA(attribute), length);
      bytes.acked = info.tcpi_bytes_acked;
      bytes.received = info.tcpi_bytes_received;
      into[cookie] = bytes;
      return;
    }
  }

  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  brenmoor::platform::SocketOwnerIndex socket_owners_;
  std::chrono::milliseconds interval_;
  brenmoor::platform::StopSignal stop_;
  int fd_ = -1;
};

}  // namespace

// A null `runtime` means the system's own. `proc_root` serves only the owner look-up; the counters
// come from netlink whatever it is.
std::shared_ptr<trace_backend> make_socket_counter_backend(std::shared_ptr<brenmoor::platform::Runtime> runtime,
                                                           std::filesystem::path proc_root,
                                                           std::chrono::milliseconds interval) {
  if (!runtime) runtime = brenmoor::platform::SystemRuntime();
  return std::make_shared<SocketCounterBackend>(std::move(runtime), std::move(proc_root), interval);
}

}  // namespace krabs
