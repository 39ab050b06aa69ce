#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/ioctl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>
#include <filesystem>
#include <map>

#include "Platform/net_tables/net_tables.h"
#include "Platform/proc_text/collection_files.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/network_monitor/net_fixture.h"
#include "tests/support/owned_sockets.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing::NetFixture;
using brenmoor::testing::ConnectAs;
using brenmoor::testing::Endpoint;
using brenmoor::testing::LengthOf;
using brenmoor::testing::ListenOn;

const InterfaceDescription* Find(const std::vector<InterfaceDescription>& list, const std::string& name) {
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.name == name; });
  return found == list.end() ? nullptr : &*found;
}

TEST(LinuxNetTables, ListsEveryInterfaceWithItsFacts) {
  NetFixture fixture;
  const auto list = MakeLinuxNetTables(fixture.Options())->ListInterfaces();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "lo");  // index order
  EXPECT_EQ(list[0].kind, InterfaceKind::kLoopback);

  const InterfaceDescription* eth0 = Find(list, "eth0");
  ASSERT_NE(eth0, nullptr);
  EXPECT_EQ(eth0->index, 2u);
  EXPECT_EQ(eth0->kind, InterfaceKind::kEthernet);
  EXPECT_EQ(eth0->description, "Intel Corporation 82540EM Gigabit Ethernet Controller");
  EXPECT_EQ(eth0->mac_address, "52:54:00:12:34:56");
  EXPECT_EQ(eth0->ipv4_address, "192.168.1.50");
  EXPECT_EQ(eth0->ipv4_prefix_length, 24u);
  EXPECT_EQ(eth0->ipv4_gateway, "192.168.1.1");
  EXPECT_EQ(eth0->dns_servers, (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));
  EXPECT_TRUE(eth0->dhcp_enabled);
  EXPECT_EQ(eth0->driver_version, "7.3.21-k8-NAPI");
  EXPECT_EQ(eth0->driver_date, "");
  ASSERT_TRUE(eth0->counters);
  EXPECT_EQ(eth0->counters->state, OperationalState::kUp);
  EXPECT_EQ(eth0->counters->link_speed_bits, 1'000'000'000u);
  EXPECT_EQ(eth0->counters->bytes_received, 1000u);
  EXPECT_EQ(eth0->counters->bytes_sent, 2000u);
  EXPECT_EQ(eth0->counters->discards_out, 4u);
  EXPECT_EQ(eth0->counters->mtu, 1500u);

  const InterfaceDescription* wlan0 = Find(list, "wlan0");
  ASSERT_NE(wlan0, nullptr);
  EXPECT_EQ(wlan0->kind, InterfaceKind::kWireless);
  EXPECT_EQ(wlan0->description, "wlan0");
  EXPECT_FALSE(wlan0->ipv4_address);
  EXPECT_FALSE(wlan0->ipv4_gateway);  // its default route has no gateway
  EXPECT_TRUE(wlan0->dns_servers.empty());
  EXPECT_FALSE(wlan0->dhcp_enabled);
  EXPECT_FALSE(wlan0->driver_version);  // no device behind it
  ASSERT_TRUE(wlan0->counters);
  EXPECT_EQ(wlan0->counters->state, OperationalState::kDown);
  EXPECT_EQ(wlan0->counters->link_speed_bits, 0u);

  const InterfaceDescription* wg0 = Find(list, "wg0");
  ASSERT_NE(wg0, nullptr);
  EXPECT_EQ(wg0->kind, InterfaceKind::kTunnel);
  EXPECT_EQ(wg0->mac_address, "");
}

// The adapter list is the full list without loopback and tunnels, each
// adapter with the same facts; with no adapter at all, nothing beyond the
// interfaces' kinds is read (a machine, or a namespace, with loopback only).
TEST(LinuxNetTables, AdapterListLeavesOutLoopbackAndTunnelsAndReadsNothingForThem) {
  NetFixture fixture;
  LinuxNetTablesOptions options = fixture.Options();
  int address_reads = 0;
  options.addresses = [&address_reads] {
    ++address_reads;
    return std::vector<InterfaceAddress>{{"eth0", "192.168.1.50", 24}};
  };
  auto tables = MakeLinuxNetTables(options);
  const auto all = tables->ListInterfaces();
  const auto adapters = tables->ListAdapters();
  EXPECT_EQ(address_reads, 2);
  ASSERT_EQ(adapters.size(), 2u);
  const auto facts = [](const InterfaceDescription& item) {
    return std::tuple(item.index, item.name, item.description, item.kind, item.mac_address, item.ipv4_address,
                      item.ipv4_prefix_length, item.ipv4_gateway, item.dns_servers, item.dhcp_enabled,
                      item.driver_version, item.driver_date, item.counters.has_value(),
                      item.counters ? item.counters->bytes_received : 0, item.counters ? item.counters->mtu : 0);
  };
  EXPECT_EQ(adapters[0].name, "eth0");
  EXPECT_EQ(adapters[1].name, "wlan0");
  for (const InterfaceDescription& adapter : adapters) {
    ASSERT_NE(Find(all, adapter.name), nullptr);
    EXPECT_EQ(facts(adapter), facts(*Find(all, adapter.name))) << adapter.name;
  }

  const fs::path net = fixture.root() / "sys/class/net";
  fs::remove_all(net / "eth0");
  fs::remove_all(net / "wlan0");
  brenmoor::testing::ReadCounter reads;
  EXPECT_TRUE(tables->ListAdapters().empty());
  EXPECT_EQ(address_reads, 2);
  EXPECT_EQ(reads.Count(fixture.root() / "proc/net/route"), 0);
  EXPECT_EQ(reads.Count(fixture.root() / "resolv.conf"), 0);
  EXPECT_EQ(reads.CountEndingWith("/lo/address"), 0);
  EXPECT_EQ(tables->ListInterfaces().size(), 2u);  // lo and wg0
  EXPECT_EQ(address_reads, 3);
}

TEST(LinuxNetTables, ReadsCountersByIndex) {
  NetFixture fixture;
  auto tables = MakeLinuxNetTables(fixture.Options());
  ASSERT_TRUE(tables->ReadCounters(2));
  EXPECT_EQ(tables->ReadCounters(2)->packets_sent, 20u);
  EXPECT_FALSE(tables->ReadCounters(77));
}

auto CounterFields(const InterfaceCounters& c) {
  return std::make_tuple(c.bytes_sent, c.bytes_received, c.packets_sent, c.packets_received, c.errors_sent,
                         c.errors_received, c.discards_in, c.discards_out, c.mtu, c.link_speed_bits, c.state);
}

// Distinct traffic figures for each interface of the fixture, written both
// as its statistics files and as its /proc/net/dev line.
struct Traffic {
  const char* name;
  std::uint32_t index;
  std::uint64_t rx_bytes, rx_packets, rx_errors, rx_dropped, rx_missed;
  std::uint64_t tx_bytes, tx_packets, tx_errors, tx_dropped;
};
const Traffic kTraffic[] = {
    {"lo", 1, 5000, 50, 0, 0, 0, 5000, 50, 0, 0},
    {"eth0", 2, 18446744073709551000u, 123456, 7, 11, 5, 987654321, 65432, 3, 2},
    {"wlan0", 3, 0, 0, 0, 0, 9, 0, 0, 0, 0},
    {"wg0", 4, 400, 4, 1, 2, 0, 300, 3, 0, 1},
};

void WriteStatisticsFiles(const NetFixture& fixture) {
  for (const Traffic& t : kTraffic) {
    const auto stats = fixture.root() / "sys/class/net" / t.name / "statistics";
    const std::pair<const char*, std::uint64_t> files[] = {
        {"rx_bytes", t.rx_bytes},     {"rx_packets", t.rx_packets}, {"rx_errors", t.rx_errors},
        {"rx_dropped", t.rx_dropped}, {"tx_bytes", t.tx_bytes},     {"tx_packets", t.tx_packets},
        {"tx_errors", t.tx_errors},   {"tx_dropped", t.tx_dropped},
    };
    for (const auto& [file, value] : files) brenmoor::testing::WriteFile(stats / file, std::to_string(value) + "\n");
  }
}

// As the kernel prints it: the receive "drop" column is rx_dropped plus
// rx_missed_errors.
void WriteProcNetDev(const NetFixture& fixture) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const Traffic& t : kTraffic) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
                  "%10llu\n",
                  t.name, static_cast<unsigned long long>(t.rx_bytes), static_cast<unsigned long long>(t.rx_packets),
                  static_cast<unsigned long long>(t.rx_errors),
                  static_cast<unsigned long long>(t.rx_dropped + t.rx_missed), 0ull, 0ull, 0ull, 0ull,
                  static_cast<unsigned long long>(t.tx_bytes), static_cast<unsigned long long>(t.tx_packets),
                  static_cast<unsigned long long>(t.tx_errors), static_cast<unsigned long long>(t.tx_dropped), 0ull,
                  0ull, 0ull, 0ull);
    text += line;
  }
  brenmoor::testing::WriteFile(fixture.root() / "proc/net/dev", text);
}

TEST(LinuxNetTables, CountersFromProcNetDevAreTheStatisticsFilesFigures) {
  NetFixture fixture;
  WriteStatisticsFiles(fixture);
  auto from_files = MakeLinuxNetTables(fixture.Options());
  const auto listed_from_files = from_files->ListInterfaces();
  std::map<std::uint32_t, std::optional<InterfaceCounters>> read_from_files;
  for (const Traffic& t : kTraffic) read_from_files[t.index] = from_files->ReadCounters(t.index);

  WriteProcNetDev(fixture);
  auto from_dev = MakeLinuxNetTables(fixture.Options());
  brenmoor::testing::ReadCounter reads;
  const auto listed_from_dev = from_dev->ListInterfaces();
  ASSERT_EQ(listed_from_dev.size(), listed_from_files.size());
  for (std::size_t i = 0; i < listed_from_dev.size(); ++i) {
    SCOPED_TRACE(listed_from_dev[i].name);
    ASSERT_TRUE(listed_from_dev[i].counters && listed_from_files[i].counters);
    EXPECT_EQ(CounterFields(*listed_from_dev[i].counters), CounterFields(*listed_from_files[i].counters));
  }
  for (const Traffic& t : kTraffic) {
    SCOPED_TRACE(t.name);
    const auto counters = from_dev->ReadCounters(t.index);
    ASSERT_TRUE(counters);
    ASSERT_TRUE(read_from_files[t.index]);
    EXPECT_EQ(CounterFields(*counters), CounterFields(*read_from_files[t.index]));
    EXPECT_EQ(counters->bytes_received, t.rx_bytes);
    EXPECT_EQ(counters->discards_in, t.rx_dropped);  // not the drop column
    EXPECT_EQ(counters->discards_out, t.tx_dropped);
  }
  // Only rx_dropped is still read from its own file.
  EXPECT_EQ(reads.CountEndingWith("/statistics/rx_bytes"), 0);
  EXPECT_EQ(reads.CountEndingWith("/statistics/tx_dropped"), 0);
  EXPECT_EQ(reads.CountEndingWith("/statistics/rx_dropped"), 8);
}

TEST(LinuxNetTables, OneCollectionReadsProcNetDevOnceForEveryInterface) {
  NetFixture fixture;
  WriteStatisticsFiles(fixture);
  WriteProcNetDev(fixture);
  auto tables = MakeLinuxNetTables(fixture.Options());
  tables->ListInterfaces();
  brenmoor::testing::ReadCounter reads;
  for (int cycle = 0; cycle < 3; ++cycle) {
    platform::proc_text::CollectionScope scope(std::make_shared<platform::proc_text::CollectionFiles>());
    tables->ListInterfaces();
    for (const Traffic& t : kTraffic) ASSERT_TRUE(tables->ReadCounters(t.index)) << t.name;
  }
  EXPECT_EQ(reads.Count(fixture.root() / "proc/net/dev"), 3);
}

TEST(LinuxNetTables, IndexAndKindAreReadOncePerInterfaceAndAgainForOneMadeAnew) {
  NetFixture fixture;
  auto tables = MakeLinuxNetTables(fixture.Options());
  brenmoor::testing::ReadCounter reads;
  for (int cycle = 0; cycle < 10; ++cycle) {
    ASSERT_EQ(tables->ListInterfaces().size(), 4u);
    for (std::uint32_t index = 1; index <= 4; ++index) ASSERT_TRUE(tables->ReadCounters(index)) << index;
  }
  EXPECT_EQ(reads.CountEndingWith("/ifindex"), 4);
  EXPECT_EQ(reads.CountEndingWith("/type"), 4);

  // eth0 deleted and made again as another kind of link under the old name:
  // a new folder, with a new index and type.
  const fs::path net = fixture.root() / "sys/class/net";
  const fs::path made = fixture.root() / "sys/eth0-new";
  brenmoor::testing::WriteFile(made / "ifindex", "9\n");
  brenmoor::testing::WriteFile(made / "type", "512\n");
  brenmoor::testing::WriteFile(made / "statistics/rx_bytes", "77\n");
  brenmoor::testing::WriteFile(made / "statistics/tx_bytes", "88\n");
  fs::remove_all(net / "eth0");
  fs::rename(made, net / "eth0");

  EXPECT_FALSE(tables->ReadCounters(2));
  ASSERT_TRUE(tables->ReadCounters(9));
  EXPECT_EQ(tables->ReadCounters(9)->bytes_received, 77u);
  const auto list = tables->ListInterfaces();
  const auto eth0 = std::find_if(list.begin(), list.end(), [](const auto& item) { return item.name == "eth0"; });
  ASSERT_NE(eth0, list.end());
  EXPECT_EQ(eth0->index, 9u);
  EXPECT_EQ(eth0->kind, InterfaceKind::kPpp);
}

TEST(LinuxNetTables, VirtualInterfacesAreLookedAtForADeviceOnlyNowAndThen) {
  NetFixture fixture;
  LinuxNetTablesOptions options = fixture.Options();
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  options.runtime = runtime;
  auto tables = MakeLinuxNetTables(options);
  brenmoor::testing::ReadCounter reads;
  for (int second = 0; second < 30; ++second) {
    const auto list = tables->ListInterfaces();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(Find(list, "eth0")->description, "Intel Corporation 82540EM Gigabit Ethernet Controller");
    EXPECT_EQ(Find(list, "wlan0")->description, "wlan0");
    runtime->Advance(std::chrono::seconds(1));
  }
  // eth0's device every time; lo, wlan0 and wg0 have none, looked for once.
  EXPECT_EQ(reads.CountEndingWith("/device/vendor"), 30 + 3);
  tables->ListInterfaces();
  EXPECT_EQ(reads.CountEndingWith("/device/vendor"), 31 + 6);
}

TEST(LinuxNetTables, SocketOwnersComeFromProcessDescriptors) {
  NetFixture fixture;
  auto tables = MakeLinuxNetTables(fixture.Options());
  const auto tcp = tables->ReadSocketOwners(SocketTable::kTcp4);
  ASSERT_TRUE(tcp);
  ASSERT_EQ(tcp->size(), 5u);
  EXPECT_EQ((*tcp)[0].local_address, "127.0.0.1");
  EXPECT_EQ((*tcp)[0].local_port, 8080);
  EXPECT_EQ((*tcp)[0].state, 10u);  // listen
  EXPECT_EQ((*tcp)[0].pid, 100u);
  EXPECT_EQ((*tcp)[1].pid, 100u);  // shared with 200: the lower pid holds it
  EXPECT_EQ((*tcp)[2].local_address, "192.168.1.50");
  EXPECT_EQ((*tcp)[3].pid, 0u);  // time-wait, no inode
  EXPECT_EQ((*tcp)[4].pid, 0u);  // nobody we can see

  const auto tcp6 = tables->ReadSocketOwners(SocketTable::kTcp6);
  ASSERT_TRUE(tcp6);
  ASSERT_EQ(tcp6->size(), 1u);
  EXPECT_EQ((*tcp6)[0].local_address, "::1");
  EXPECT_EQ((*tcp6)[0].pid, 200u);

  const auto udp = tables->ReadSocketOwners(SocketTable::kUdp4);
  ASSERT_TRUE(udp);
  ASSERT_EQ(udp->size(), 1u);
  EXPECT_EQ((*udp)[0].local_port, 68);
  EXPECT_FALSE(tables->ReadSocketOwners(SocketTable::kUdp6));  // no such file
}

// A socket that closes itself.
struct OpenSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~OpenSocket() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool TextTableHasTimeWait(std::uint16_t port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (!table) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, table)) {
    unsigned local_port = 0, state = 0;
    if (std::sscanf(line, " %*d: %*8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%*x %x", &local_port, &state) == 2) {
      found = local_port == port && state == 6;
    }
  }
  std::fclose(table);
  return found;
}

TEST(KernelSocketTable, ListsOurListenerWithItsOwnerAndLeavesOutSocketsWaitingOutTimeWait) {
  OpenSocket listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  struct stat listener_file {};
  ASSERT_EQ(::fstat(listener.fd, &listener_file), 0);

  // The served side closes first, so its socket is left waiting out TIME_WAIT.
  OpenSocket client;
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  OpenSocket served;
  served.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(served.fd, 0);
  served.Close();
  char byte;
  ASSERT_EQ(::read(client.fd, &byte, 1), 0);
  client.Close();
  for (int i = 0; i < 2000 && !TextTableHasTimeWait(port); ++i) ::usleep(1000);
  ASSERT_TRUE(TextTableHasTimeWait(port)) << "the text table shows the TIME_WAIT socket";

  const auto rows = ReadKernelSocketTable(SocketTable::kTcp4);
  if (!rows) GTEST_SKIP() << "this kernel does not answer socket diagnostics";
  const auto ours = [&](const SocketOwner& row) { return row.local_port == port; };
  ASSERT_EQ(std::count_if(rows->begin(), rows->end(), ours), 1);
  const SocketOwner& row = *std::find_if(rows->begin(), rows->end(), ours);
  EXPECT_EQ(row.local_address, "127.0.0.1");
  EXPECT_EQ(row.state, 10u);  // listen
  EXPECT_EQ(row.inode, listener_file.st_ino);

  const auto owned = MakeLinuxNetTables()->ReadSocketOwners(SocketTable::kTcp4);
  ASSERT_TRUE(owned);
  const auto listed = std::find_if(owned->begin(), owned->end(), ours);
  ASSERT_NE(listed, owned->end());
  EXPECT_EQ(listed->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(std::count_if(owned->begin(), owned->end(), ours), 1);
}

TEST(TcpTableSignature, OpenedConnectionsAndSocketsInTheTables) {
  const std::string snmp =
      "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
      "Tcp: RtoAlgorithm RtoMin ActiveOpens PassiveOpens AttemptFails\nTcp: 1 200 17 5 2\n"
      "Udp: InDatagrams\nUdp: 9\n";
  const std::string sockstat =
      "sockets: used 120\nTCP: inuse 7 orphan 0 tw 3 alloc 9 mem 2\nUDP: inuse 2 mem 1\n";
  EXPECT_EQ(ParseTcpTableSignature(snmp, sockstat), (TcpTableSignature{17 + 5, 7}));
  const struct {
    const char* why;
    std::string snmp;
    std::string sockstat;
  } unreadable[] = {
      {"no passive opens", "Tcp: ActiveOpens\nTcp: 17\n", sockstat},
      {"names without values", "Tcp: ActiveOpens PassiveOpens\n", sockstat},
      {"no TCP line", snmp, "sockets: used 120\nUDP: inuse 2 mem 1\n"},
      {"TCP line without inuse", snmp, "TCP: orphan 0 tw 3\n"},
  };
  for (const auto& text : unreadable) {
    EXPECT_FALSE(ParseTcpTableSignature(text.snmp, text.sockstat)) << text.why;
  }
}

// Runs `steps` in a child process with a network namespace of its own, so
// that no other program's connections come or go meanwhile; the child's
// exit code is the number of the first step that failed (0: none).
int InOwnNetworkNamespace(const std::function<int()>& steps) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(100);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &loopback) != 0) ::_exit(101);
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &loopback) != 0) ::_exit(101);
    ::close(fd);
    ::_exit(steps());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(KernelTcp4Table, ConnectionsAreListedAgainOnlyWhenOneCameOrWentOrAMinutePassedAndNeverWhenThereAreNone) {
  const int failed = InOwnNetworkNamespace([] {
    auto runtime = std::make_shared<FakeRuntime>();
    KernelTcp4Table table(runtime);
    const auto inodes = [&]() -> std::optional<std::set<std::uint64_t>> {
      const auto rows = table.Read();
      if (!rows) return std::nullopt;
      std::set<std::uint64_t> listed;
      for (const auto& row : *rows) listed.insert(row.inode);
      return listed;
    };
    const auto inode = [](int fd) {
      struct stat file {};
      ::fstat(fd, &file);
      return static_cast<std::uint64_t>(file.st_ino);
    };
    // No connection at all: the counters tell, nothing is listed.
    if (inodes() != std::set<std::uint64_t>{} || table.ConnectionListings() != 0) return 1;

    // A listener alone is seen without listing the connections.
    OpenSocket listener;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 4) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 2;
    }
    if (inodes() != std::set<std::uint64_t>{inode(listener.fd)} || table.ConnectionListings() != 0) return 3;

    // A connection comes: both of its ends are listed, once.
    OpenSocket client;
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
    OpenSocket served;
    served.fd = ::accept(listener.fd, nullptr, nullptr);
    const std::set<std::uint64_t> connected{inode(listener.fd), inode(client.fd), inode(served.fd)};
    if (inodes() != connected || table.ConnectionListings() != 1) return 5;
    if (inodes() != connected || table.ConnectionListings() != 1) return 6;
    // Nothing changes, but a minute has passed.
    runtime->Advance(KernelTcp4Table::kRowsServe);
    if (inodes() != connected || table.ConnectionListings() != 2) return 7;

    // It goes: neither end is listed any more, and with no connection left
    // nothing needs listing.
    served.Close();
    char byte;
    if (::read(client.fd, &byte, 1) != 0) return 8;
    client.Close();
    if (inodes() != std::set<std::uint64_t>{inode(listener.fd)} || table.ConnectionListings() != 2) return 9;

    // A new connection after none at all is listed again.
    OpenSocket second;
    if (::connect(second.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 10;
    served.fd = ::accept(listener.fd, nullptr, nullptr);
    if (inodes() != std::set<std::uint64_t>{inode(listener.fd), inode(second.fd), inode(served.fd)} ||
        table.ConnectionListings() != 3) {
      return 11;
    }
    return 0;
  });
  if (failed == 100) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(failed, 0) << "the step that failed";
}

// The number of descriptors this process has open.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Sends one Ethernet frame of `bytes` bytes out of interface `index`.
bool SendFrame(int index, std::size_t bytes) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = index;
  to.sll_halen = ETH_ALEN;
  std::memset(to.sll_addr, 0xff, ETH_ALEN);
  std::vector<unsigned char> frame(bytes, 0);
  std::memset(frame.data(), 0xff, ETH_ALEN);  // to everyone
  frame[12] = 0x88;                           // a local experimental EtherType
  frame[13] = 0xb5;
  const bool sent = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(frame.size());
  ::close(fd);
  return sent;
}

// In a network namespace: a sysfs of its own in a mount namespace of its
// own, which shows that namespace's interfaces.
bool MountOwnSysfs() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

// Whether one of this process's descriptors is open on `path`.
bool HoldsOpen(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

// The machine's interface folder is held open once listed, and each listing
// through it shows the interfaces there now.
TEST(LinuxNetTables, InterfacesAreListedThroughTheHeldFolderAsTheyComeAndGo) {
  const int failed = InOwnNetworkNamespace([] {
    if (!MountOwnSysfs()) return 100;
    auto tables = MakeLinuxNetTables();
    const auto names = [&tables] {
      std::set<std::string> listed;
      for (const auto& item : tables->ListInterfaces()) listed.insert(item.name);
      return listed;
    };
    if (names() != std::set<std::string>{"lo"} || !HoldsOpen("/sys/class/net")) return 1;
    const int held = OpenDescriptors();
    if (names() != std::set<std::string>{"lo"} || OpenDescriptors() != held) return 2;
    if (std::system("ip link add v0 type veth peer name v1 >/dev/null 2>&1") != 0) return 100;
    if (names() != std::set<std::string>{"lo", "v0", "v1"}) return 3;
    if (std::system("ip link del v0") != 0) return 4;
    if (names() != std::set<std::string>{"lo"}) return 5;
    return 0;
  });
  if (failed == 100) GTEST_SKIP() << "no network namespace, sysfs or veth links of our own here";
  EXPECT_EQ(failed, 0) << "the step that failed";
}

// The machine's own sysfs, in a network namespace with a sysfs of its own:
// an adapter's figures are read through files held open, which show each
// change, and are let go when the adapter goes; one made again under the
// same index is read afresh.
TEST(LinuxNetTables, AdapterFiguresAreReadThroughHeldFilesUntilTheAdapterGoes) {
  const int failed = InOwnNetworkNamespace([] {
    if (!MountOwnSysfs()) return 100;
    // Without IPv6 an adapter that comes up sends nothing of its own
    // (no neighbour or listener reports), so its byte counts are the
    // frames this test sends.
    for (const char* all_or_default : {"all", "default"}) {
      if (std::ofstream knob(std::string("/proc/sys/net/ipv6/conf/") + all_or_default + "/disable_ipv6"); knob) {
        knob << "1\n";
      }
    }
    // The kernel sets an adapter's operational state after `ip` returns;
    // wait until it says up.
    enum class Made { kUp, kNoVeth, kNeverUp };
    const auto make = [](int mtu) {
      if (std::system(("ip link add v0 index 50 mtu " + std::to_string(mtu) +
                       " type veth peer name v1 >/dev/null 2>&1 && ip link set v1 up && ip link set v0 up")
                          .c_str()) != 0) {
        return Made::kNoVeth;
      }
      for (int i = 0; i < 5000; ++i) {
        std::ifstream state("/sys/class/net/v0/operstate");
        std::string word;
        if (state >> word && word == "up") return Made::kUp;
        ::usleep(1000);
      }
      return Made::kNeverUp;
    };
    if (const Made first = make(1400); first != Made::kUp) return first == Made::kNoVeth ? 100 : 15;
    const int before = OpenDescriptors();
    auto tables = MakeLinuxNetTables();
    // The first reading finds the adapter by its index; from the second its
    // files are held: the folder, and the four figures /proc/net/dev does
    // not give.
    const auto first = tables->ReadCounters(50);
    if (!first || first->mtu != 1400 || first->state != OperationalState::kUp) return 1;
    if (!tables->ReadCounters(50) || OpenDescriptors() != before + 5) return 2;

    // Each reading is the adapter's figures now.
    if (std::system("ip link set v0 mtu 1280") != 0) return 3;
    const auto held = tables->ReadCounters(50);
    if (!held || held->mtu != 1280 || OpenDescriptors() != before + 5) return 4;
    if (!SendFrame(50, 60) || !SendFrame(50, 100)) return 5;
    const auto sent = tables->ReadCounters(50);
    if (!sent || sent->bytes_sent != held->bytes_sent + 160 || sent->packets_sent != held->packets_sent + 2) return 6;
    if (std::system("ip link set v0 down") != 0) return 7;
    const auto down = tables->ReadCounters(50);
    if (!down || down->state != OperationalState::kDown) return 8;

    // Gone: no figures, and its files are let go.
    if (std::system("ip link del v0") != 0) return 9;
    if (tables->ReadCounters(50) || OpenDescriptors() != before) return 10;

    // Another adapter under the same index and name is its own.
    if (make(1500) != Made::kUp) return 11;
    for (int reading = 0; reading < 2; ++reading) {
      const auto again = tables->ReadCounters(50);
      if (!again || again->mtu != 1500 || again->bytes_sent != 0 || again->state != OperationalState::kUp) {
        return 12 + reading;
      }
    }
    return OpenDescriptors() == before + 5 ? 0 : 14;
  });
  if (failed == 100) GTEST_SKIP() << "no network namespace, sysfs or veth links of our own here";
  EXPECT_EQ(failed, 0) << "the step that failed";
}

TEST(LinuxNetTables, ProcessNamesAreExecutableNamesElseComm) {
  NetFixture fixture;
  auto tables = MakeLinuxNetTables(fixture.Options());
  EXPECT_EQ(tables->ReadProcessName(200), "curl");  // no executable link to follow
  EXPECT_EQ(tables->ReadProcessName(100), "nginx-with-a-long-name");
  EXPECT_FALSE(tables->ReadProcessName(12345));
}

TEST(LinuxNetTables, MissingSourcesGiveEmptyAnswers) {
  LinuxNetTablesOptions options;
  options.proc_root = "/nonexistent/proc";
  options.sys_class_net = "/nonexistent/net";
  options.resolv_conf = "/nonexistent/resolv.conf";
  options.addresses = [] { return std::vector<InterfaceAddress>{}; };
  auto tables = MakeLinuxNetTables(options);
  EXPECT_TRUE(tables->ListInterfaces().empty());
  EXPECT_FALSE(tables->ReadCounters(1));
  EXPECT_FALSE(tables->ReadSocketOwners(SocketTable::kTcp4));
  EXPECT_TRUE(MapSocketInodesToPids("/nonexistent/proc").empty());
}

class SocketOwnerIndexTest : public ::testing::Test {
 protected:
  void Hold(std::uint32_t pid, int descriptor, std::uint64_t inode) {
    const std::filesystem::path folder = proc_ / std::to_string(pid) / "fd";
    std::filesystem::create_directories(folder);
    std::filesystem::remove(folder / std::to_string(descriptor));
    std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", folder / std::to_string(descriptor));
  }
  void Release(std::uint32_t pid, int descriptor) {
    std::filesystem::remove(proc_ / std::to_string(pid) / "fd" / std::to_string(descriptor));
  }
  using Owners = std::map<std::uint64_t, std::uint32_t>;

  brenmoor::testing::TempFolder temp_;
  std::filesystem::path proc_ = temp_.path() / "proc";
};

TEST_F(SocketOwnerIndexTest, KnownSocketsAreCheckedWhereTheyWereSeenAndNewOnesWalkedFor) {
  Hold(10, 3, 111);
  Hold(20, 5, 111);  // shared: the lower pid owns it
  Hold(20, 4, 222);
  std::filesystem::create_symlink("/dev/null", proc_ / "20" / "fd" / "0");
  SocketOwnerIndex index(proc_);
  EXPECT_EQ(index.OwnersOf({111, 222, 0}), (Owners{{111, 10}, {222, 20}}));
  EXPECT_EQ(index.FullWalks(), 1u);
  EXPECT_EQ(index.OwnersOf({111, 222}), (Owners{{111, 10}, {222, 20}}));
  EXPECT_EQ(index.FullWalks(), 1u);

  // A socket nobody visible holds costs one walk, not one per call.
  EXPECT_EQ(index.OwnersOf({111, 999}), (Owners{{111, 10}}));
  EXPECT_EQ(index.OwnersOf({111, 999}), (Owners{{111, 10}}));
  EXPECT_EQ(index.FullWalks(), 2u);

  Hold(30, 1, 333);
  EXPECT_EQ(index.OwnersOf({111, 333}), (Owners{{111, 10}, {333, 30}}));
  EXPECT_EQ(index.FullWalks(), 3u);

  // The owner lets go; the other holder takes over.
  Release(10, 3);
  EXPECT_EQ(index.OwnersOf({111}), (Owners{{111, 20}}));
  EXPECT_EQ(index.FullWalks(), 4u);

  // Another process under pid 20, at the same descriptor number: its socket
  // is not the old one.
  std::filesystem::remove_all(proc_ / "20");
  Hold(20, 4, 444);
  EXPECT_EQ(index.OwnersOf({222, 444}), (Owners{{444, 20}}));
  EXPECT_EQ(index.FullWalks(), 5u);
  EXPECT_EQ(MapSocketInodesToPids(proc_), (Owners{{333, 30}, {444, 20}}));
}

TEST_F(SocketOwnerIndexTest, WalksAgainNowAndThenWhateverTheChecksSay) {
  Hold(20, 4, 222);
  SocketOwnerIndex index(proc_);
  EXPECT_EQ(index.OwnersOf({222, 999}), (Owners{{222, 20}}));
  // Handed to a lower pid by a way the checks cannot see: shown once the
  // periodic walk has run.
  Hold(7, 9, 222);
  Hold(7, 8, 999);
  Owners last;
  for (int call = 0; call < SocketOwnerIndex::kFullWalkEvery; ++call) last = index.OwnersOf({222, 999});
  EXPECT_EQ(last, (Owners{{222, 7}, {999, 7}}));
  EXPECT_EQ(index.FullWalks(), 2u);
}

TEST(PrefixToMask, GivesDottedMasks) {
  struct Case {
    std::uint32_t prefix;
    const char* mask;
  };
  const Case cases[] = {{0, "0.0.0.0"}, {8, "255.0.0.0"}, {20, "255.255.240.0"}, {24, "255.255.255.0"},
                        {32, "255.255.255.255"}, {40, "255.255.255.255"}};
  for (const Case& c : cases) EXPECT_EQ(PrefixToMask(c.prefix), c.mask) << c.prefix;
}

TEST(LinuxNetTables, PingsLoopback) {
  auto tables = MakeLinuxNetTables();
  const auto round_trip = tables->Ping("127.0.0.1", std::chrono::milliseconds(1000));
  if (!round_trip) GTEST_SKIP() << "no ICMP socket may be opened here";
  EXPECT_GT(*round_trip, 0.0);
  EXPECT_LT(*round_trip, 1000.0);
}

// A loopback connection: the listening side, and the two connected ends.
struct LoopbackPair {
  int listener = -1;
  int client = -1;
  int served = -1;
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (const int fd : {served, client, listener}) ::close(fd);
  }
  std::uint16_t Port(int fd, bool peer) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (peer) {
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    } else {
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    return ntohs(address.sin_port);
  }
};

// The account behind a loopback connection is the owner of the peer's
// socket, as the kernel lists it.
TEST(LocalPeerAccount, IsTheOwnerOfThePeersSocket) {
  LoopbackPair pair;
  ASSERT_GE(pair.served, 0);
  EXPECT_EQ(LocalPeerAccount(pair.served), ::geteuid());
  EXPECT_EQ(LocalPeerAccount(pair.listener), std::nullopt);  // no peer
}

// The owner of a socket named only by its end (what a gRPC call tells of
// its peer): the one connected socket listed with that local end.
TEST(LocalSocketOwner, IsTheOwnerOfTheConnectedSocketAtThatEnd) {
  LoopbackPair pair;
  ASSERT_GE(pair.served, 0);
  sockaddr_storage client{};
  socklen_t length = sizeof client;
  ASSERT_EQ(::getsockname(pair.client, reinterpret_cast<sockaddr*>(&client), &length), 0);
  EXPECT_EQ(LocalSocketOwner(client), ::geteuid());

  const auto v4 = [](std::uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return storage;
  };
  const auto v6 = [](const char* text, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    address.sin6_port = htons(port);
    return storage;
  };
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const auto row = [](const std::string& local, const std::string& remote, const char* state, const char* uid) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
  };
  // The peer 127.0.0.1:40000 (9C40) and the service's end 127.0.0.1:50051 (C383).
  const std::string peer = "0100007F:9C40";
  const std::string ours = "0100007F:C383";
  const std::string peer6 = "00000000000000000000000001000000:9C40";  // [::1]:40000
  const std::string ours6 = "00000000000000000000000001000000:C383";
  const std::string mapped = "0000000000000000FFFF00000100007F:9C40";  // [::ffff:127.0.0.1]:40000
  const std::string mapped_ours = "0000000000000000FFFF00000100007F:C383";
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    sockaddr_storage asked;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"connected", row(ours, peer, "01", "0") + row(peer, ours, "01", "65534"), "", v4(40000), 65534u},
      {"mapped address of an IPv4 client", row(peer, ours, "01", "65534"), "", v6("::ffff:127.0.0.1", 40000), 65534u},
      {"IPv6", "", row(peer6, ours6, "01", "1000"), v6("::1", 40000), 1000u},
      // A client on a dual-stack socket, named by its IPv4 address.
      {"IPv4 client on a dual-stack socket", "", row(mapped, mapped_ours, "01", "65534"), v4(40000), 65534u},
      {"a listener and a closed connection at that end do not count",
       row(peer, "00000000:0000", "0A", "0") + row(peer, ours, "06", "0") + row(peer, ours, "01", "65534"), "",
       v4(40000), 65534u},
      {"two accounts at one end", row(peer, ours, "01", "65534") + row(peer, "0100007F:0050", "01", "0"), "",
       v4(40000), std::nullopt},
      {"a peer on another machine", row(ours, peer, "01", "0"), "", v4(40000), std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempFolder proc;
    testing::WriteFile(proc.path() / "net" / "tcp", head + c.tcp);
    testing::WriteFile(proc.path() / "net" / "tcp6", head + c.tcp6);
    EXPECT_EQ(LocalSocketOwner(c.asked, proc.path()), c.owner) << c.name;
  }
  testing::TempFolder empty;
  EXPECT_EQ(LocalSocketOwner(v4(40000), empty.path()), std::nullopt);
}

sockaddr_storage EndOf(int fd, bool peer) {
  sockaddr_storage end{};
  socklen_t length = sizeof end;
  if (peer) {
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&end), &length), 0);
  } else {
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&end), &length), 0);
  }
  return end;
}

std::uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The account behind a connection is the owner of the one socket whose
// local end is the peer's and whose remote end is ours, whichever family
// either side made its socket in: another account's socket bound to the same
// end (as SO_REUSEADDR allows) but connected elsewhere is not the peer, nor
// is a socket listening at the peer's end or one waiting out TIME_WAIT there.
TEST(ConnectionPeerAccount, IsTheOwnerOfTheSocketWithBothEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another account need root";
  constexpr uid_t kNobody = 65534;
  const int v4_listener = ListenOn(Endpoint("127.0.0.1", 0));
  const int dual_listener = ListenOn(Endpoint("::", 0));
  const int elsewhere = ListenOn(Endpoint("127.0.0.1", 0));
  const std::uint16_t v4_port = PortOf(EndOf(v4_listener, false));
  const std::uint16_t dual_port = PortOf(EndOf(dual_listener, false));
  const std::uint16_t other_port = PortOf(EndOf(elsewhere, false));
  std::vector<int> open = {v4_listener, dual_listener, elsewhere};
  struct Served {
    sockaddr_storage ours;
    sockaddr_storage theirs;
  };
  const auto serve = [&](int client, int listener) {
    EXPECT_GE(client, 0);
    open.push_back(client);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    open.push_back(fd);
    return Served{EndOf(fd, false), EndOf(fd, true)};
  };

  // The host's end is bound before it connects: a port that connect() picks
  // may already be another process's connected end (to another address),
  // which the twin's bind below could not share.
  const sockaddr_storage any_port = Endpoint("127.0.0.1", 0);
  const int host = ConnectAs(0, Endpoint("127.0.0.1", v4_port), &any_port);
  const Served host_connection = serve(host, v4_listener);
  const sockaddr_storage host_end = EndOf(host, false);
  // A twin of the host's end, nobody's, connected to another port.
  open.push_back(ConnectAs(kNobody, Endpoint("127.0.0.1", other_port), &host_end));
  ASSERT_GE(open.back(), 0);

  // A connection ended from the client's side: its socket waits out
  // TIME_WAIT, listed as root's.
  const int leaving = ConnectAs(kNobody, Endpoint("127.0.0.1", v4_port));
  const int leaving_served = ::accept4(v4_listener, nullptr, nullptr, SOCK_CLOEXEC);
  const Served ended{EndOf(leaving_served, false), EndOf(leaving_served, true)};
  ::close(leaving);
  ::close(leaving_served);

  struct Case {
    const char* name;
    Served connection;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"the host, beside a twin of its end", host_connection, 0u},
      {"an IPv4 client of a dual-stack listener",
       serve(ConnectAs(kNobody, Endpoint("127.0.0.1", dual_port)), dual_listener), kNobody},
      {"a dual-stack client of an IPv4 listener",
       serve(ConnectAs(1000, Endpoint("::ffff:127.0.0.1", v4_port)), v4_listener), 1000u},
      {"IPv6 loopback", serve(ConnectAs(kNobody, Endpoint("::1", dual_port)), dual_listener), kNobody},
      {"another loopback address",
       serve(ConnectAs(kNobody, Endpoint("127.0.0.2", dual_port)), dual_listener), kNobody},
      {"a listener at the peer's end", Served{host_connection.ours, Endpoint("127.0.0.1", other_port)},
       std::nullopt},
      {"a connection waiting out TIME_WAIT", ended, std::nullopt},
      {"no socket at the peer's end", Served{host_connection.ours, Endpoint("127.0.0.1", 9)}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionPeerAccount(c.connection.ours, c.connection.theirs), c.owner) << c.name;
  }
  for (const int fd : open) ::close(fd);
}

// A client of a dual-stack listener on IPv4 loopback, read from the real
// tables: the listener names it by its mapped address.
TEST(LocalPeerAccount, FindsAnIPv4ClientOfADualStackListener) {
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = any.sin6_port;
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  EXPECT_EQ(LocalPeerAccount(served), ::geteuid());
  for (const int fd : {served, client, listener}) ::close(fd);
}

}  // namespace
}  // namespace brenmoor::platform
