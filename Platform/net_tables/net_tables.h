#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

// The machine's network interfaces, their counters, the socket owner tables
// and ICMP echo: what the adapter monitor and the per-process network monitor
// need to know about the network, in their words.

namespace brenmoor::platform {

// Interface kinds as the monitors tell adapters apart (the numbering of the
// interface-type registry, which the monitors map to their texts).
enum class InterfaceKind : std::uint32_t {
  kOther = 1,
  kEthernet = 6,
  kPpp = 23,
  kLoopback = 24,
  kAtm = 37,
  kWireless = 71,
  kFireWire = 144,
  kTunnel = 131,
};

// Operational states of an interface, numbered as RFC 2863 (and the kernel's
// operstate file) has them.
enum class OperationalState : std::uint32_t {
  kUp = 1,
  kDown = 2,
  kTesting = 3,
  kUnknown = 4,
  kDormant = 5,
  kNotPresent = 6,
  kLowerLayerDown = 7,
};

// The traffic counters and link facts of one interface, read together.
struct InterfaceCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t errors_sent = 0;
  std::uint64_t errors_received = 0;
  std::uint64_t discards_in = 0;
  std::uint64_t discards_out = 0;
  std::uint32_t mtu = 0;
  std::uint64_t link_speed_bits = 0;  // 0 when the link reports no speed
  OperationalState state = OperationalState::kUnknown;
};

// One interface as the system lists it. What cannot be read stays empty.
struct InterfaceDescription {
  std::uint32_t index = 0;
  std::string name;         // "eth0"
  std::string description;  // the device's maker and model when known, else the name
  InterfaceKind kind = InterfaceKind::kOther;
  std::string mac_address;  // "aa:bb:cc:dd:ee:ff"; empty when the interface has none
  std::optional<std::string> ipv4_address;  // first IPv4 address, dotted
  std::uint32_t ipv4_prefix_length = 0;
  std::optional<std::string> ipv4_gateway;  // first IPv4 default gateway of this interface
  std::vector<std::string> dns_servers;     // IPv4 resolvers, in configured order
  bool dhcp_enabled = false;
  // Driver facts: nullopt for an interface without a device (virtual), an
  // empty text for a device whose driver does not tell.
  std::optional<std::string> driver_version;
  std::optional<std::string> driver_date;
  std::optional<InterfaceCounters> counters;  // empty when they cannot be read
};

// One socket of an owner table: its local endpoint and owning process.
struct SocketOwner {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::uint32_t state = 0;  // the kernel's TCP state number; 7 (close) for UDP
  std::uint64_t inode = 0;
  std::uint32_t pid = 0;    // 0 when no process we can see holds it
};

enum class SocketTable { kTcp4, kTcp6, kUdp4, kUdp6 };

class NetTables {
 public:
  virtual ~NetTables() = default;

  // Every interface, loopback and tunnels included, in index order; empty
  // when none can be listed.
  virtual std::vector<InterfaceDescription> ListInterfaces() = 0;

  // The interfaces of ListInterfaces that are adapters: neither loopback nor
  // tunnels, each described as ListInterfaces describes it. The others are
  // read no further than their kind, and with no adapter at all neither the
  // addresses, routes nor resolvers are read.
  virtual std::vector<InterfaceDescription> ListAdapters() {
    std::vector<InterfaceDescription> list = ListInterfaces();
    std::erase_if(list, [](const InterfaceDescription& item) { return !IsAdapterKind(item.kind); });
    return list;
  }

  static bool IsAdapterKind(InterfaceKind kind) {
    return kind != InterfaceKind::kLoopback && kind != InterfaceKind::kTunnel;
  }

  // The counters of interface `index` as they are now; empty when it is gone.
  virtual std::optional<InterfaceCounters> ReadCounters(std::uint32_t index) = 0;

  // The sockets of `table` with their owners; empty when the table cannot be
  // read (as distinct from an empty table).
  virtual std::optional<std::vector<SocketOwner>> ReadSocketOwners(SocketTable table) = 0;

  // The executable file name of process `pid` ("sshd"); empty when it
  // cannot be read.
  virtual std::optional<std::string> ReadProcessName(std::uint32_t pid) = 0;

  // One ICMP echo to the IPv4 `host` (dotted address or name); the round
  // trip in milliseconds, or empty on any failure or time-out.
  virtual std::optional<double> Ping(const std::string& host, std::chrono::milliseconds timeout) = 0;
};

// An IPv4 address of an interface, as the address source lists it.
struct InterfaceAddress {
  std::string interface_name;
  std::string address;  // dotted
  std::uint32_t prefix_length = 0;
};

// Where the Linux tables are read; tests point each at a fixture.
struct LinuxNetTablesOptions {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_class_net = "/sys/class/net";
  std::filesystem::path sys_module = "/sys/module";
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // Lease folders of the DHCP clients: networkd names leases by interface
  // index, dhclient by interface name.
  std::filesystem::path networkd_leases = "/run/systemd/netif/leases";
  std::filesystem::path dhclient_leases = "/var/lib/dhcp";
  std::vector<std::filesystem::path> pci_id_databases;  // empty: the system's
  // The interfaces' IPv4 addresses; the system's (getifaddrs) when empty.
  std::function<std::vector<InterfaceAddress>()> addresses;
  // The clock that times ICMP round trips; the system runtime when null.
  std::shared_ptr<Runtime> runtime;
};

std::unique_ptr<NetTables> MakeLinuxNetTables(LinuxNetTablesOptions options = {});

// The sockets of `table` as the kernel's socket diagnostics list them (what
// `ss` asks), without their owners (pid 0). Sockets that no process can hold
// are left out: those waiting out TIME_WAIT, half-open requests, and bound
// but unused ones. Empty when the kernel does not answer.
std::optional<std::vector<SocketOwner>> ReadKernelSocketTable(SocketTable table);

// The account that owns the other end of `connected_fd`, a TCP connection
// between two sockets of this machine (loopback): ConnectionPeerAccount of
// the descriptor's two ends. Empty when the peer is not a socket of this
// network namespace.
std::optional<uid_t> LocalPeerAccount(int connected_fd);

// The account that owns the other end of the TCP connection whose end on
// our side is `ours` and whose other end is `theirs`: the owner of the
// socket whose local end is `theirs` and whose remote end is `ours`, found
// by one exact look-up of that pair in the kernel's socket diagnostics (the
// cost does not grow with the number of sockets), whichever family it was
// made in (an IPv4 client of a dual-stack listener is an IPv4 socket). Both
// ends are matched: another account's socket bound to the same address and
// port (SO_REUSEADDR) but connected elsewhere is not the peer. Empty when
// the peer is not a socket of this network namespace.
std::optional<uid_t> ConnectionPeerAccount(const sockaddr_storage& ours, const sockaddr_storage& theirs);

// Whether `address` is one of this machine's: a loopback address, or an
// address of one of its interfaces (a link-local one whatever its zone, an
// IPv4 one also in its mapped form).
bool IsAddressOfThisMachine(const sockaddr_storage& address);

// The account that owns the socket at `peer`, one end of a TCP connection,
// for a caller that holds no descriptor of the connection (the gRPC library
// keeps it): the owner of the connected socket that the kernel's TCP tables
// list with `peer` as its local end. An IPv4 address and its IPv4-mapped
// IPv6 form are each looked up in both forms: a client on a dual-stack
// socket is listed by the mapped form and named by the IPv4 one. Empty when no such socket is listed (a peer on another
// machine or in another network namespace), when sockets of more than one
// account have that end, or when the tables cannot be read.
std::optional<uid_t> LocalSocketOwner(const sockaddr_storage& peer, const std::filesystem::path& proc_root = "/proc");

// The counters that tell whether the kernel's IPv4 TCP connections may
// have changed: connections opened either way so far (every connection
// enters the table by one of these) and TCP sockets in the tables now
// (every connection that leaves lowers it).
struct TcpTableSignature {
  std::uint64_t opened = 0;
  std::uint64_t in_use = 0;

  bool operator==(const TcpTableSignature&) const = default;
};

// `opened` from the text of /proc/net/snmp and `in_use` from that of
// /proc/net/sockstat; empty when either lacks its figures.
std::optional<TcpTableSignature> ParseTcpTableSignature(std::string_view snmp, std::string_view sockstat);

// ReadKernelSocketTable(kTcp4) for a caller that asks again and again. The
// listening sockets are asked every time, which is cheap; the connections
// are the dear part, because the kernel walks its whole connection table
// (a fixed size set by the machine's memory, a millisecond here) to list
// even a few, so they are listed again only when the counters above show
// that a connection came or went since they were last listed, or when
// kRowsServe has passed since, and never while the counters show none at
// all. Rows kept are the same sockets, in the states they had then.
class KernelTcp4Table {
 public:
  explicit KernelTcp4Table(std::shared_ptr<Runtime> runtime = nullptr);
  std::optional<std::vector<SocketOwner>> Read();
  // Listings of the connections, for tests.
  std::uint64_t ConnectionListings() const;

  static constexpr std::chrono::seconds kRowsServe{60};

 private:
  std::optional<TcpTableSignature> ReadSignature();

  std::shared_ptr<Runtime> runtime_;
  mutable std::mutex mutex_;
  UniqueFd snmp_;
  UniqueFd sockstat_;
  std::optional<TcpTableSignature> listed_signature_;
  SteadyTime listed_at_{};
  std::vector<SocketOwner> connections_;
  std::uint64_t connection_listings_ = 0;
};

// Which process holds each socket inode, from the descriptors under
// <proc_root>/<pid>/fd. A socket shared by several processes goes to the
// lowest pid. Processes we may not look into are left out.
std::map<std::uint64_t, std::uint32_t> MapSocketInodesToPids(const std::filesystem::path& proc_root);

// The owners of the sockets a table lists, kept between calls. Walking every
// descriptor of every process costs a link read per descriptor; a socket's
// owner rarely changes, so each known socket is checked by one link read
// at the descriptor it was seen at, and the full walk runs only when a
// socket is new (or its holder let it go), and every kFullWalkEvery'th call
// all the same, which also catches a socket handed to a lower pid while its
// holder keeps it: with the two tables asked every two seconds, about every
// five minutes. A walk costs a few milliseconds even on a quiet machine, and
// only who is shown as the owner of such a shared socket waits for it.
class SocketOwnerIndex {
 public:
  static constexpr int kFullWalkEvery = 300;

  explicit SocketOwnerIndex(std::filesystem::path proc_root);

  // The owner of each of `inodes` that some process we can see holds, as
  // MapSocketInodesToPids would answer for them now.
  std::map<std::uint64_t, std::uint32_t> OwnersOf(const std::vector<std::uint64_t>& inodes);

  // Full walks so far, for tests.
  std::uint64_t FullWalks() const;

 private:
  struct Holder {
    std::uint32_t pid = 0;
    std::string descriptor;  // the file name under <pid>/fd
  };

  bool StillHolds(std::uint64_t inode, const Holder& holder) const;

  std::filesystem::path proc_root_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Holder> holders_;  // from the last full walk
  // Sockets asked about that no process we can see held at a walk (another
  // namespace's, or of a process hidden from us): they need no new walk
  // until the next periodic one.
  std::set<std::uint64_t> unowned_;
  int calls_since_walk_ = 0;
  std::uint64_t full_walks_ = 0;
};

// A dotted IPv4 mask of `prefix_length` bits (24 gives "255.255.255.0").
std::string PrefixToMask(std::uint32_t prefix_length);

}  // namespace brenmoor::platform
