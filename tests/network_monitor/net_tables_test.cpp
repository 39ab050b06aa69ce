#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "Platform/net_tables/net_tables.h"
#include "tests/network_monitor/net_fixture.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

using testing::NetFixture;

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

TEST(LinuxNetTables, ReadsCountersByIndex) {
  NetFixture fixture;
  auto tables = MakeLinuxNetTables(fixture.Options());
  ASSERT_TRUE(tables->ReadCounters(2));
  EXPECT_EQ(tables->ReadCounters(2)->packets_sent, 20u);
  EXPECT_FALSE(tables->ReadCounters(77));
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

}  // namespace
}  // namespace brenmoor::platform
