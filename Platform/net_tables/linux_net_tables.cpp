#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/pci_ids/pci_ids.h"
#include "Platform/proc_text/collection_files.h"
#include "Platform/proc_text/missing_paths.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/process/unique_fd.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using proc_text::ParseUnsigned;
using proc_text::ReadNumberFile;
using proc_text::ReadTrimmedFile;
using proc_text::SplitFields;

// Hardware types of /sys/class/net/*/type (ARPHRD_*).
constexpr std::uint64_t kArpEther = 1;
constexpr std::uint64_t kArpAtm = 19;
constexpr std::uint64_t kArpIeee1394 = 24;
constexpr std::uint64_t kArpPpp = 512;
constexpr std::uint64_t kArpLoopback = 772;
constexpr std::uint64_t kArpIeee80211 = 801;
// IP-in-IP, IPv6 tunnel, SIT, GRE, IPv6 GRE, and "none" (tun, WireGuard).
constexpr std::array<std::uint64_t, 6> kArpTunnels = {768, 769, 776, 778, 823, 65534};

constexpr std::uint64_t kRouteGatewayFlag = 0x2;

InterfaceKind KindOf(const fs::path& dir) {
  const auto type = ReadNumberFile(dir / "type");
  if (!type) return InterfaceKind::kOther;
  if (*type == kArpLoopback) return InterfaceKind::kLoopback;
  if (std::find(kArpTunnels.begin(), kArpTunnels.end(), *type) != kArpTunnels.end()) return InterfaceKind::kTunnel;
  if (*type == kArpIeee80211) return InterfaceKind::kWireless;
  if (*type == kArpEther) {
    std::error_code ec;
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return InterfaceKind::kWireless;
    return InterfaceKind::kEthernet;
  }
  if (*type == kArpPpp) return InterfaceKind::kPpp;
  if (*type == kArpAtm) return InterfaceKind::kAtm;
  if (*type == kArpIeee1394) return InterfaceKind::kFireWire;
  return InterfaceKind::kOther;
}

// The attribute files of one interface's folder on sysfs, each opened at
// its first read and then read again from its start: sysfs makes an
// attribute's text afresh for every read at offset 0, so the collection
// that reads an adapter's figures every second pays one read per figure
// instead of an open, two reads and a close. The files are bound to the
// device: once it is deleted they fail, and its folder's identity tells the
// tables to let them go.
class HeldAttributes {
 public:
  HeldAttributes(UniqueFd folder, ino_t identity) : folder_(std::move(folder)), identity_(identity) {}

  // An interface folder on sysfs, or null for any other tree (a test's
  // files may be replaced instead of rewritten, which a held file misses).
  static std::shared_ptr<HeldAttributes> Open(const fs::path& dir) {
    UniqueFd folder(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statfs facts {};
    struct stat identity {};
    if (!folder || fstatfs(folder.get(), &facts) != 0 || facts.f_type != SYSFS_MAGIC ||
        fstat(folder.get(), &identity) != 0) {
      return nullptr;
    }
    return std::make_shared<HeldAttributes>(std::move(folder), identity.st_ino);
  }

  // The inode of the folder the files are opened from.
  ino_t identity() const { return identity_; }

  // As proc_text::ReadTrimmedAttributeAt: empty when the file cannot be
  // opened, an empty text when it cannot be read (a link that is down
  // refuses "speed").
  std::optional<std::string> Trimmed(const char* name) {
    // One reader at a time: the reads of two threads at offset 0 would
    // share one open file's text.
    std::lock_guard lock(mutex_);
    auto file = files_.find(name);
    if (file == files_.end()) {
      file = files_.emplace(name, UniqueFd(openat(folder_.get(), name, O_RDONLY | O_CLOEXEC))).first;
    }
    if (!file->second) return std::nullopt;
    const auto text = proc_text::RereadOpenFile(file->second.get());
    return text ? brenmoor::text::Trim(*text) : std::string();
  }

 private:
  const UniqueFd folder_;
  const ino_t identity_;
  std::mutex mutex_;
  std::map<std::string, UniqueFd, std::less<>> files_;  // closed: the file is not there
};

// An interface's folder for the files of one reading of its figures: its
// held files, or the folder opened once so that each file is opened from
// it instead of walking the path through /sys/class/net and its link to the
// device again. A folder that cannot be opened reads as a folder without
// files.
class InterfaceFolder {
 public:
  explicit InterfaceFolder(const fs::path& dir, std::shared_ptr<HeldAttributes> held = nullptr)
      : path_(dir),
        held_(std::move(held)),
        fd_(held_ ? -1 : open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~InterfaceFolder() {
    if (fd_ >= 0) close(fd_);
  }
  InterfaceFolder(const InterfaceFolder&) = delete;
  InterfaceFolder& operator=(const InterfaceFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::optional<std::uint64_t> Number(const char* name) const {
    if (held_) return proc_text::ParseNumberText(held_->Trimmed(name));
    return proc_text::ReadNumberAttributeAt(fd_, path_, name);
  }
  std::optional<std::string> Trimmed(const char* name) const {
    if (held_) return held_->Trimmed(name);
    return proc_text::ReadTrimmedAttributeAt(fd_, path_, name);
  }

 private:
  fs::path path_;
  std::shared_ptr<HeldAttributes> held_;
  int fd_;
};

OperationalState StateOf(const InterfaceFolder& dir) {
  const std::string state = dir.Trimmed("operstate").value_or("unknown");
  if (state == "up") return OperationalState::kUp;
  if (state == "down") return OperationalState::kDown;
  if (state == "testing") return OperationalState::kTesting;
  if (state == "dormant") return OperationalState::kDormant;
  if (state == "notpresent") return OperationalState::kNotPresent;
  if (state == "lowerlayerdown") return OperationalState::kLowerLayerDown;
  return OperationalState::kUnknown;
}

// The figures of one interface's line of /proc/net/dev that are the same
// numbers as its statistics files: the kernel prints both from one
// dev_get_stats() call. Its receive "drop" column is not among them: it adds
// rx_missed_errors to rx_dropped.
struct DevLine {
  std::uint64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0;
  std::uint64_t tx_bytes = 0, tx_packets = 0, tx_errors = 0, tx_dropped = 0;
};

// "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 4 0 0 0 0" after two title lines.
std::optional<DevLine> FindDevLine(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::string_view line = proc_text::NextLine(text);
    // Interface names cannot hold a colon; old kernels print no blank after it.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label = line.substr(0, colon);
    while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.remove_prefix(1);
    if (label != name) continue;
    const auto fields = SplitFields(line.substr(colon + 1));
    if (fields.size() < 12) return std::nullopt;
    std::uint64_t values[12] = {};
    for (std::size_t i = 0; i < 12; ++i) {
      const auto value = ParseUnsigned(fields[i]);
      if (!value) return std::nullopt;
      values[i] = *value;
    }
    return DevLine{values[0], values[1], values[2], values[8], values[9], values[10], values[11]};
  }
  return std::nullopt;
}

// The traffic counters from the statistics files alone.
std::optional<InterfaceCounters> StatisticsFilesOf(const InterfaceFolder& dir) {
  const auto rx_bytes = dir.Number("statistics/rx_bytes");
  const auto tx_bytes = dir.Number("statistics/tx_bytes");
  if (!rx_bytes || !tx_bytes) return std::nullopt;
  InterfaceCounters counters;
  counters.bytes_received = *rx_bytes;
  counters.bytes_sent = *tx_bytes;
  counters.packets_received = dir.Number("statistics/rx_packets").value_or(0);
  counters.packets_sent = dir.Number("statistics/tx_packets").value_or(0);
  counters.errors_received = dir.Number("statistics/rx_errors").value_or(0);
  counters.errors_sent = dir.Number("statistics/tx_errors").value_or(0);
  counters.discards_in = dir.Number("statistics/rx_dropped").value_or(0);
  counters.discards_out = dir.Number("statistics/tx_dropped").value_or(0);
  return counters;
}

// The traffic counters of the interface in `dir`: from its line of
// /proc/net/dev, which one telemetry collection reads once for every
// interface, and rx_dropped from its own file; from the statistics files
// when the line is missing (an interface /proc/net/dev of this network
// namespace does not show).
std::optional<InterfaceCounters> TrafficOf(const InterfaceFolder& dir, const fs::path& proc_root) {
  const auto text = proc_text::ReadCollected(proc_root / "net" / "dev");
  const auto line = text ? FindDevLine(*text, dir.path().filename().native()) : std::nullopt;
  if (!line) return StatisticsFilesOf(dir);
  InterfaceCounters counters;
  counters.bytes_received = line->rx_bytes;
  counters.bytes_sent = line->tx_bytes;
  counters.packets_received = line->rx_packets;
  counters.packets_sent = line->tx_packets;
  counters.errors_received = line->rx_errors;
  counters.errors_sent = line->tx_errors;
  counters.discards_in = dir.Number("statistics/rx_dropped").value_or(0);
  counters.discards_out = line->tx_dropped;
  return counters;
}

std::optional<InterfaceCounters> CountersOf(const InterfaceFolder& dir, const fs::path& proc_root) {
  auto traffic = TrafficOf(dir, proc_root);
  if (!traffic) return std::nullopt;
  InterfaceCounters counters = *traffic;
  counters.mtu = static_cast<std::uint32_t>(dir.Number("mtu").value_or(0));
  // "speed" is Mbit/s; reading it fails on a link that is down, and virtual
  // links report -1, which does not parse as unsigned.
  counters.link_speed_bits = dir.Number("speed").value_or(0) * 1'000'000ULL;
  counters.state = StateOf(dir);
  return counters;
}

std::string MacOf(const fs::path& dir) {
  if (ReadNumberFile(dir / "addr_len").value_or(0) == 0) return {};
  return ReadTrimmedFile(dir / "address").value_or("");
}

std::vector<InterfaceAddress> SystemAddresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || item->ifa_name == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    std::uint32_t prefix = 0;
    if (item->ifa_netmask != nullptr) {
      prefix = static_cast<std::uint32_t>(
          __builtin_popcount(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr));
    }
    result.push_back({item->ifa_name, text, prefix});
  }
  freeifaddrs(list);
  return result;
}

bool IsIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::vector<std::string> ReadResolvers(const fs::path& resolv_conf) {
  std::vector<std::string> servers;
  const std::string text = proc_text::ReadFile(resolv_conf).value_or("");
  for (std::string_view rest = text; !rest.empty();) {
    const auto fields = SplitFields(proc_text::NextLine(rest));
    if (fields.size() >= 2 && fields[0] == "nameserver" && IsIpv4(std::string(fields[1]))) {
      servers.emplace_back(fields[1]);
    }
  }
  return servers;
}

// Default gateways by interface name from /proc/net/route, whose addresses
// are the kernel's 32-bit values in hexadecimal, network byte order in memory.
std::map<std::string, std::string> ReadGateways(const fs::path& proc_root) {
  std::map<std::string, std::string> gateways;
  const std::string table = proc_text::ReadFile(proc_root / "net" / "route").value_or("");
  std::string_view rest = table;
  proc_text::NextLine(rest);  // column titles
  while (!rest.empty()) {
    const auto fields = SplitFields(proc_text::NextLine(rest));
    if (fields.size() < 4 || fields[1] != "00000000") continue;
    const auto gateway = ParseUnsigned(fields[2], 16);
    const auto flags = ParseUnsigned(fields[3], 16);
    if (!gateway || !flags || (*flags & kRouteGatewayFlag) == 0) continue;
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(*gateway);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
    gateways.emplace(std::string(fields[0]), text);  // the first route wins
  }
  return gateways;
}

std::optional<std::uint16_t> ReadPciId(const fs::path& file) {
  const auto value = ReadNumberFile(file);
  if (!value || *value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "1.2.3.4" from the hexadecimal text of /proc/net/tcp: one 32-bit word
// (IPv4) or four (IPv6), each as the kernel holds it in memory.
std::string AddressFromHex(std::string_view hex) {
  const std::size_t words = hex.size() / 8;
  if (words != 1 && words != 4) return {};
  std::array<std::uint32_t, 4> raw{};
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = ParseUnsigned(hex.substr(i * 8, 8), 16);
    if (!word) return {};
    // The text prints the word as a host-order number; the bytes in memory
    // are the address's bytes in network order.
    raw[i] = static_cast<std::uint32_t>(*word);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (words == 1) {
    in_addr address{};
    address.s_addr = raw[0];
    inet_ntop(AF_INET, &address, text, sizeof text);
  } else {
    in6_addr address{};
    std::memcpy(&address, raw.data(), sizeof address);
    inet_ntop(AF_INET6, &address, text, sizeof text);
  }
  return text;
}

std::uint16_t Checksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

class LinuxNetTables final : public NetTables {
 public:
  explicit LinuxNetTables(LinuxNetTablesOptions options)
      : options_(std::move(options)),
        pci_ids_(options_.pci_id_databases.empty() ? pci_ids::DatabasePaths() : options_.pci_id_databases),
        socket_owners_(options_.proc_root),
        tcp4_table_(options_.runtime),
        class_folder_(options_.sys_class_net) {
    if (!options_.addresses) options_.addresses = SystemAddresses;
    if (!options_.runtime) options_.runtime = SystemRuntime();
    missing_ = options_.runtime == SystemRuntime()
                   ? std::shared_ptr<proc_text::MissingPaths>(&proc_text::SharedMissingPaths(), [](auto*) {})
                   : std::make_shared<proc_text::MissingPaths>(options_.runtime, std::chrono::seconds(30));
  }

  std::vector<InterfaceDescription> ListInterfaces() override { return List(false); }

  std::vector<InterfaceDescription> ListAdapters() override { return List(true); }

  std::optional<InterfaceCounters> ReadCounters(std::uint32_t index) override {
    if (const auto known = KnownFolderOf(index)) {
      return CountersOf(InterfaceFolder(known->path, known->held), options_.proc_root);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(options_.sys_class_net, ec)) {
      if (IndexOf(entry.path()) == index) return CountersOf(InterfaceFolder(entry.path()), options_.proc_root);
    }
    return std::nullopt;
  }

  std::optional<std::vector<SocketOwner>> ReadSocketOwners(SocketTable table) override {
    // The machine's own tables are asked of the kernel's socket diagnostics:
    // the text tables also print every socket waiting out TIME_WAIT (tens of
    // thousands on a busy machine, all ownerless) only for us to parse them.
    std::optional<std::vector<SocketOwner>> listed;
    if (options_.proc_root == "/proc") {
      listed = table == SocketTable::kTcp4 ? tcp4_table_.Read() : ReadKernelSocketTable(table);
    }
    if (!listed) listed = ReadTextTable(table);
    if (!listed) return std::nullopt;
    std::vector<SocketOwner>& rows = *listed;
    std::vector<std::uint64_t> inodes;
    inodes.reserve(rows.size());
    for (const auto& row : rows) inodes.push_back(row.inode);
    const auto owners = socket_owners_.OwnersOf(inodes);
    for (auto& row : rows) {
      if (const auto owner = owners.find(row.inode); owner != owners.end()) row.pid = owner->second;
    }
    return listed;
  }

  std::optional<std::string> ReadProcessName(std::uint32_t pid) override {
    // The executable's file name in full; "comm" is cut at 15 bytes and is
    // only the fallback for processes whose executable we may not see.
    const fs::path dir = options_.proc_root / std::to_string(pid);
    std::error_code ec;
    std::string exe = fs::read_symlink(dir / "exe", ec).filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    // Program and interface names may hold any bytes; what leaves here is
    // UTF-8, as every message and document that shows it needs.
    if (!ec && !exe.empty()) return brenmoor::text::ValidUtf8(exe);
    auto name = ReadTrimmedFile(dir / "comm");
    if (!name || name->empty()) return std::nullopt;
    return brenmoor::text::ValidUtf8(*name);
  }

  std::optional<double> Ping(const std::string& host, std::chrono::milliseconds timeout) override {
    in_addr target{};
    if (inet_pton(AF_INET, host.c_str(), &target) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      addrinfo* found = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
      target = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      freeaddrinfo(found);
    }
    // A datagram ICMP socket needs no privilege where ping_group_range
    // admits us; otherwise root may use a raw one.
    bool raw = false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      raw = true;
    }
    if (fd < 0) return std::nullopt;
    FdCloser closer(fd);

    const std::uint16_t identifier = static_cast<std::uint16_t>(getpid() ^ next_sequence_);
    const std::uint16_t sequence = ++next_sequence_;
    std::array<unsigned char, sizeof(icmphdr) + 32> packet{};
    auto* header = reinterpret_cast<icmphdr*>(packet.data());
    header->type = ICMP_ECHO;
    header->un.echo.id = htons(identifier);
    header->un.echo.sequence = htons(sequence);
    std::memcpy(packet.data() + sizeof(icmphdr), "Data Buffer", 11);
    header->checksum = htons(Checksum(packet.data(), packet.size()));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target;
    const SteadyTime start = options_.runtime->SteadyNow();
    if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return std::nullopt;
    }
    const SteadyTime deadline = start + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - options_.runtime->SteadyNow());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return std::nullopt;
      std::array<unsigned char, 1500> reply{};
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t got =
          recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got < 0) return std::nullopt;
      std::size_t offset = 0;
      if (raw) {
        if (got < static_cast<ssize_t>(sizeof(iphdr))) continue;
        offset = static_cast<std::size_t>(reinterpret_cast<const iphdr*>(reply.data())->ihl) * 4;
      }
      if (static_cast<std::size_t>(got) < offset + sizeof(icmphdr)) continue;
      const auto* answer = reinterpret_cast<const icmphdr*>(reply.data() + offset);
      // A datagram socket rewrites the identifier to its own port and
      // delivers only its own replies, so only the sequence is compared.
      if (answer->type != ICMP_ECHOREPLY || ntohs(answer->un.echo.sequence) != sequence) continue;
      if (raw && ntohs(answer->un.echo.id) != identifier) continue;
      if (from.sin_addr.s_addr != target.s_addr) continue;
      return std::chrono::duration<double, std::milli>(options_.runtime->SteadyNow() - start).count();
    }
  }

 private:
  // The machine's addresses, routes and resolvers, read once per listing
  // and only when an interface is described.
  struct Configuration {
    std::vector<InterfaceAddress> addresses;
    std::map<std::string, std::string> gateways;
    std::vector<std::string> resolvers;
  };

  std::vector<InterfaceDescription> List(bool adapters_only) {
    std::vector<InterfaceDescription> result;
    std::optional<Configuration> configuration;
    std::set<std::string> listed;
    const auto names = InterfaceNames();
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      const fs::path dir = options_.sys_class_net / name;
      const auto identity = IdentityOf(dir);
      if (!identity) continue;
      listed.insert(dir.filename().string());
      InterfaceDescription item;
      item.index = identity->index;
      item.name = dir.filename().string();
      item.kind = identity->kind;
      if (adapters_only && !IsAdapterKind(item.kind)) continue;
      if (!configuration) {
        configuration =
            Configuration{options_.addresses(), ReadGateways(options_.proc_root), ReadResolvers(options_.resolv_conf)};
      }
      const auto& addresses = configuration->addresses;
      const auto& gateways = configuration->gateways;
      const auto& resolvers = configuration->resolvers;
      item.mac_address = MacOf(dir);
      item.description = brenmoor::text::ValidUtf8(DescribeDevice(dir).value_or(item.name));
      for (const auto& address : addresses) {
        if (address.interface_name == item.name) {
          item.ipv4_address = address.address;
          item.ipv4_prefix_length = address.prefix_length;
          break;
        }
      }
      if (const auto gateway = gateways.find(item.name); gateway != gateways.end()) {
        item.ipv4_gateway = gateway->second;
      }
      // The resolver configuration is the machine's, not the interface's:
      // every interface that can reach one shows it.
      if (item.ipv4_address) item.dns_servers = resolvers;
      item.dhcp_enabled = HasDhcpLease(item);
      ReadDriver(dir, item);
      // Through the files the adapter's counters are read by every second.
      const auto known = KnownFolderOf(item.index);
      item.counters = CountersOf(known && known->path == dir ? InterfaceFolder(dir, known->held) : InterfaceFolder(dir),
                                 options_.proc_root);
      result.push_back(std::move(item));
    }
    if (names) ForgetAllBut(listed);
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return result;
  }

  std::optional<std::vector<SocketOwner>> ReadTextTable(SocketTable table) const {
    const char* file = table == SocketTable::kTcp4   ? "tcp"
                       : table == SocketTable::kTcp6 ? "tcp6"
                       : table == SocketTable::kUdp4 ? "udp"
                                                     : "udp6";
    const auto text = proc_text::ReadFile(options_.proc_root / "net" / file);
    if (!text) return std::nullopt;
    std::vector<SocketOwner> rows;
    std::string_view rest = *text;
    proc_text::NextLine(rest);  // column titles
    while (!rest.empty()) {
      const auto fields = SplitFields(proc_text::NextLine(rest));
      if (fields.size() < 10) continue;
      const auto colon = fields[1].find(':');
      if (colon == std::string_view::npos) continue;
      SocketOwner row;
      row.local_address = AddressFromHex(fields[1].substr(0, colon));
      row.local_port = static_cast<std::uint16_t>(ParseUnsigned(fields[1].substr(colon + 1), 16).value_or(0));
      row.state = static_cast<std::uint32_t>(ParseUnsigned(fields[3], 16).value_or(0));
      row.inode = ParseUnsigned(fields[9]).value_or(0);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // An interface's index and kind as they were read for the folder that is
  // there now.
  struct KnownIndex {
    std::uint32_t index = 0;
    InterfaceKind kind = InterfaceKind::kOther;
    ino_t folder = 0;
    // Its figures' files, once its counters were read through the index
    // while its folder was the one vouched for.
    std::shared_ptr<HeldAttributes> held;
    bool held_tried = false;
  };

  // Interfaces whose files are held at most: a machine with hundreds of
  // container links reads the others by path.
  static constexpr std::size_t kMaxHeldInterfaces = 32;

  // The identity of the interface folder `dir` (sysfs gives a new device a
  // new inode, also under an old name); empty when it is gone.
  static std::optional<ino_t> FolderIdentity(const fs::path& dir) {
    struct stat facts {};
    if (stat(dir.c_str(), &facts) != 0) return std::nullopt;
    return facts.st_ino;
  }

  struct Identity {
    std::uint32_t index = 0;
    InterfaceKind kind = InterfaceKind::kOther;
  };

  // The index and kind of the interface in `dir`. An interface keeps both
  // for life, so its files are read once per interface (a machine with no
  // adapter but loopback lists its interfaces at every collection); an
  // interface deleted and made again under the same name is a new folder and
  // is read afresh.
  std::optional<Identity> IdentityOf(const fs::path& dir) {
    const std::string name = dir.filename().string();
    const auto folder = InterfaceFolderIdentity(name);
    if (!folder) return std::nullopt;
    {
      std::lock_guard lock(known_mutex_);
      if (const auto known = known_.find(name); known != known_.end() && known->second.folder == *folder) {
        return Identity{known->second.index, known->second.kind};
      }
    }
    const auto index = ReadNumberFile(dir / "ifindex");
    if (!index || *index > UINT32_MAX) return std::nullopt;
    const Identity identity{static_cast<std::uint32_t>(*index), KindOf(dir)};
    std::lock_guard lock(known_mutex_);
    known_[name] = KnownIndex{identity.index, identity.kind, *folder, nullptr, false};
    return identity;
  }

  std::optional<std::uint32_t> IndexOf(const fs::path& dir) {
    const auto identity = IdentityOf(dir);
    if (!identity) return std::nullopt;
    return identity->index;
  }

  struct KnownFolder {
    fs::path path;
    std::shared_ptr<HeldAttributes> held;  // null: read by path
  };

  // The folder of the interface with `index` as last seen, when it is still
  // that interface's folder, with its held files.
  std::optional<KnownFolder> KnownFolderOf(std::uint32_t index) {
    std::string name;
    ino_t folder = 0;
    std::shared_ptr<HeldAttributes> held;
    bool hold = false;
    {
      std::lock_guard lock(known_mutex_);
      const auto known = std::find_if(known_.begin(), known_.end(),
                                      [index](const auto& entry) { return entry.second.index == index; });
      if (known == known_.end()) return std::nullopt;
      name = known->first;
      folder = known->second.folder;
      held = known->second.held;
      hold = !known->second.held_tried && HeldCount() < kMaxHeldInterfaces;
    }
    const fs::path dir = options_.sys_class_net / name;
    if (InterfaceFolderIdentity(name) != folder) {
      // Deleted, or another interface under the name: the files of the old
      // one are let go now, not when the name is listed again.
      std::lock_guard lock(known_mutex_);
      if (const auto known = known_.find(name); known != known_.end() && known->second.folder == folder) {
        known->second.held.reset();
      }
      return std::nullopt;
    }
    if (hold) {
      // Only a folder that is the one just vouched for.
      auto opened = HeldAttributes::Open(dir);
      if (opened && opened->identity() != folder) opened.reset();
      std::lock_guard lock(known_mutex_);
      if (const auto known = known_.find(name); known != known_.end() && known->second.folder == folder) {
        if (!known->second.held_tried) {
          known->second.held = std::move(opened);
          known->second.held_tried = true;
        }
        held = known->second.held;
      }
    }
    return KnownFolder{dir, std::move(held)};
  }

  // The names in the interface folder: a machine whose only interface is
  // loopback lists it at every collection.
  std::optional<std::vector<std::string>> InterfaceNames() {
    std::lock_guard lock(class_folder_mutex_);
    return class_folder_.Entries();
  }

  // FolderIdentity of the folder of interface `name`, looked up from the
  // held interface folder when there is one.
  std::optional<ino_t> InterfaceFolderIdentity(const std::string& name) {
    {
      std::lock_guard lock(class_folder_mutex_);
      if (const int folder = class_folder_.held_fd(); folder >= 0) {
        struct stat facts {};
        if (fstatat(folder, name.c_str(), &facts, 0) != 0) return std::nullopt;
        return facts.st_ino;
      }
    }
    return FolderIdentity(options_.sys_class_net / name);
  }

  // Under `known_mutex_`.
  std::size_t HeldCount() const {
    return static_cast<std::size_t>(
        std::count_if(known_.begin(), known_.end(), [](const auto& entry) { return entry.second.held != nullptr; }));
  }

  // Forgets the interfaces a whole listing did not find, with their files.
  void ForgetAllBut(const std::set<std::string>& listed) {
    std::lock_guard lock(known_mutex_);
    std::erase_if(known_, [&](const auto& entry) { return !listed.contains(entry.first); });
  }

  // "<maker> <model>" of a PCI device from the id database.
  std::optional<std::string> DescribeDevice(const fs::path& dir) {
    // Virtual interfaces have no PCI device; their listing every few
    // seconds need not look for one each time.
    const fs::path vendor_file = dir / "device" / "vendor";
    if (missing_->Skip(vendor_file)) return std::nullopt;
    const auto vendor = ReadPciId(vendor_file);
    missing_->Record(vendor_file, vendor.has_value());
    if (!vendor) return std::nullopt;
    const auto device = ReadPciId(dir / "device" / "device");
    if (!vendor || !device) return std::nullopt;
    const auto names = pci_ids_.Names(*vendor, *device);
    if (!names.vendor || !names.device) return std::nullopt;
    return *names.vendor + " " + *names.device;
  }

  bool HasDhcpLease(const InterfaceDescription& item) const {
    std::error_code ec;
    if (fs::exists(options_.networkd_leases / std::to_string(item.index), ec)) return true;
    return fs::exists(options_.dhclient_leases / ("dhclient." + item.name + ".leases"), ec);
  }

  // The driver of a device-backed interface: its module's version when the
  // module declares one. Linux keeps no driver date.
  void ReadDriver(const fs::path& dir, InterfaceDescription& item) const {
    std::error_code ec;
    if (!fs::exists(dir / "device", ec)) return;
    item.driver_version = "";
    item.driver_date = "";
    const fs::path module = fs::read_symlink(dir / "device" / "driver" / "module", ec);
    if (ec || module.empty()) return;
    item.driver_version = ReadTrimmedFile(options_.sys_module / module.filename() / "version").value_or("");
  }

  LinuxNetTablesOptions options_;
  pci_ids::PciIds pci_ids_;
  SocketOwnerIndex socket_owners_;
  KernelTcp4Table tcp4_table_;
  // PCI id files found missing; on the tables' runtime.
  std::shared_ptr<proc_text::MissingPaths> missing_;
  std::mutex known_mutex_;
  std::map<std::string, KnownIndex> known_;  // by interface name, under `known_mutex_`
  std::mutex class_folder_mutex_;
  proc_text::HeldClassFolder class_folder_;  // under `class_folder_mutex_`
  std::uint16_t next_sequence_ = 0;
};

}  // namespace

std::unique_ptr<NetTables> MakeLinuxNetTables(LinuxNetTablesOptions options) {
  return std::make_unique<LinuxNetTables>(std::move(options));
}

namespace {

// The socket inode a descriptor link names ("socket:[12345]"); empty for
// any other kind of file.
std::optional<std::uint64_t> SocketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.size() <= kPrefix.size() + 1 || !target.starts_with(kPrefix) || !target.ends_with(']')) {
    return std::nullopt;
  }
  return ParseUnsigned(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
}

// Every socket descriptor of every process under `proc_root`, in pid
// order: `seen(pid, descriptor name, inode)`. The folders are read through
// their descriptors, so no path is built per link.
template <typename Seen>
void WalkSocketDescriptors(const fs::path& proc_root, Seen seen) {
  std::set<std::uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    if (const auto pid = ParseUnsigned(entry.path().filename().string()); pid && *pid <= UINT32_MAX) {
      pids.insert(static_cast<std::uint32_t>(*pid));
    }
  }
  std::array<char, 64> target{};
  for (const std::uint32_t pid : pids) {
    // Processes end and deny us while we walk; skip those and go on.
    const std::string folder = (proc_root / std::to_string(pid) / "fd").string();
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) continue;
    DIR* listing = fdopendir(folder_fd);
    if (listing == nullptr) {
      close(folder_fd);
      continue;
    }
    while (const dirent* item = readdir(listing)) {
      if (item->d_name[0] == '.') continue;
      const ssize_t length = readlinkat(folder_fd, item->d_name, target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) continue;
      if (const auto inode = SocketInode(std::string_view(target.data(), static_cast<std::size_t>(length)))) {
        seen(pid, item->d_name, *inode);
      }
    }
    closedir(listing);
  }
}

}  // namespace

std::map<std::uint64_t, std::uint32_t> MapSocketInodesToPids(const fs::path& proc_root) {
  std::map<std::uint64_t, std::uint32_t> owners;
  WalkSocketDescriptors(proc_root, [&](std::uint32_t pid, const char*, std::uint64_t inode) {
    owners.emplace(inode, pid);
  });
  return owners;
}

SocketOwnerIndex::SocketOwnerIndex(fs::path proc_root) : proc_root_(std::move(proc_root)) {}

std::uint64_t SocketOwnerIndex::FullWalks() const {
  std::lock_guard lock(mutex_);
  return full_walks_;
}

bool SocketOwnerIndex::StillHolds(std::uint64_t inode, const Holder& holder) const {
  const std::string link = (proc_root_ / std::to_string(holder.pid) / "fd" / holder.descriptor).string();
  std::array<char, 64> target{};
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
  return SocketInode(std::string_view(target.data(), static_cast<std::size_t>(length))) == inode;
}

std::map<std::uint64_t, std::uint32_t> SocketOwnerIndex::OwnersOf(const std::vector<std::uint64_t>& inodes) {
  std::lock_guard lock(mutex_);
  std::map<std::uint64_t, std::uint32_t> owners;
  bool walk = ++calls_since_walk_ >= kFullWalkEvery;
  if (walk) unowned_.clear();
  for (const std::uint64_t inode : inodes) {
    if (walk) break;
    if (inode == 0) continue;
    const auto known = holders_.find(inode);
    if (known != holders_.end() && StillHolds(inode, known->second)) {
      owners.emplace(inode, known->second.pid);
    } else if (known != holders_.end() || !unowned_.contains(inode)) {
      walk = true;
    }
  }
  if (!walk) return owners;

  holders_.clear();
  WalkSocketDescriptors(proc_root_, [&](std::uint32_t pid, const char* descriptor, std::uint64_t inode) {
    holders_.emplace(inode, Holder{pid, descriptor});
  });
  calls_since_walk_ = 0;
  ++full_walks_;
  owners.clear();
  for (const std::uint64_t inode : inodes) {
    if (inode == 0) continue;
    if (const auto known = holders_.find(inode); known != holders_.end()) {
      owners.emplace(inode, known->second.pid);
    } else {
      unowned_.insert(inode);
    }
  }
  return owners;
}

std::string PrefixToMask(std::uint32_t prefix_length) {
  const std::uint32_t bits = prefix_length == 0 ? 0 : 0xffffffffU << (32 - std::min<std::uint32_t>(prefix_length, 32));
  return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xff) + "." +
         std::to_string((bits >> 8) & 0xff) + "." + std::to_string(bits & 0xff);
}

}  // namespace brenmoor::platform
