/*
 * Checks how NetworkMonitor turns interface listings, counters and echo answers into adapter
 * records, using scripted tables and a clock that the tests advance by hand. The Monitor helper
 * shares one runtime and one table object with the monitor under test, so a test changes the
 * tables, moves the clock and asks again. Rates need two counter readings with time between them.
 * Latency comes from a background probe, so a test that expects a measured figure first waits for
 * the runtime's threads to end. Two table classes near the end replace the echo, one to hold it
 * back and one to make it fail.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Core/hardware-monitoring/network/network_monitor.h"
#include "Platform/net_tables/fake_net_tables.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/network_monitor/net_fixture.h"

namespace brenmoor::hardware {
namespace {

using platform::FakeNetTables;
using platform::FakeRuntime;
using platform::InterfaceCounters;
using platform::InterfaceDescription;
using platform::InterfaceKind;
using platform::OperationalState;

// Sent comes before received, and swapped arguments still compile, so check the order at each
// call. The speed is given in Mbit/s and stored in bit/s: the default 1000 becomes 1,000,000,000.
InterfaceCounters Counters(std::uint64_t sent, std::uint64_t received, std::uint64_t speed_mbps = 1000,
                           OperationalState state = OperationalState::kUp) {
  InterfaceCounters counters;
  counters.bytes_sent = sent;
  counters.bytes_received = received;
  // The two packet counts differ so that mixed-up directions would show: the first test expects 6
  // received and would see 5.
  counters.packets_sent = 5;
  counters.packets_received = 6;
  counters.mtu = 1500;
  counters.link_speed_bits = speed_mbps * 1'000'000;
  counters.state = state;
  return counters;
}

// The index ties a description to its counters. A test has to pass the same number to SetCounters,
// or the link counts as unreadable. The index also comes back as text in adapter_id.
InterfaceDescription Wired(std::uint32_t index, std::string name = "eth0") {
  InterfaceDescription item;
  item.index = index;
  item.name = std::move(name);
  item.description = "Intel Corporation 82540EM Gigabit Ethernet Controller";
  item.kind = InterfaceKind::kEthernet;
  item.mac_address = "52:54:00:12:34:56";
  item.ipv4_address = "192.168.1.50";
  item.ipv4_prefix_length = 24;
  item.ipv4_gateway = "192.168.1.1";
  item.dns_servers = {"192.168.1.1"};
  item.dhcp_enabled = true;
  item.driver_version = "7.3.21";
  // A date that is set but empty is reported as "Unknown", while the wireless adapter in the first
  // test, whose driver fields are never assigned, reports "N/A".
  item.driver_date = "";
  return item;
}

// The tables and the runtime stay reachable here after the monitor has received them, which lets a
// test change them between calls. Members are destroyed in reverse order, so the monitor goes
// before this struct gives up its own references.
struct Monitor {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeNetTables> tables = std::make_shared<FakeNetTables>();
  std::unique_ptr<NetworkMonitor> monitor;

  // Two default targets are the least that can show the probe taking them in turn.
  explicit Monitor(std::vector<LatencyTarget> targets = {{"10.0.0.1", "First"}, {"10.0.0.2", "Second"}}) {
    NetworkMonitorOptions options;
    options.runtime = runtime;
    options.tables = tables;
    options.latency_targets = std::move(targets);
    options.ask_gateways = true;
    monitor = std::make_unique<NetworkMonitor>(options);
  }

  // The adapters once the latency probe that the listing started has ended.
  std::vector<NetworkAdapterInfo> Settled() {
    // This call starts a probe if one is due. Its result is dropped because the probe may still be
    // running; the second call, at the same clock time, reads what the probe left behind.
    monitor->GetNetworkAdapters();
    EXPECT_TRUE(runtime->AwaitAllThreadsEnded());
    return monitor->GetNetworkAdapters();
  }
};

// Four interfaces go in and two come out, in the order of the listing: index 2 first, then index
// 3. The checks by position below depend on that order.
TEST(NetworkMonitor, FillsAdaptersAndLeavesOutLoopbackAndTunnels) {
  Monitor m;
  InterfaceDescription loopback;
  loopback.index = 1;
  loopback.name = "lo";
  loopback.kind = InterfaceKind::kLoopback;
  InterfaceDescription tunnel;
  tunnel.index = 4;
  tunnel.name = "wg0";
  tunnel.kind = InterfaceKind::kTunnel;
  InterfaceDescription wireless;
  wireless.index = 3;
  wireless.name = "wlan0";
  wireless.description = "wlan0";
  wireless.kind = InterfaceKind::kWireless;
  m.tables->SetInterfaces({loopback, Wired(2), wireless, tunnel});
  m.tables->SetCounters(2, Counters(2000, 1000));
  // A link that is down and has no speed gives the "Disconnected" state and keeps the adapter from
  // receiving the 12.5 ms that eth0 gets from the same probe.
  m.tables->SetCounters(3, Counters(0, 0, 0, OperationalState::kDown));
  m.tables->SetPingAnswer("10.0.0.1", 12.5);

  EXPECT_TRUE(m.monitor->Initialize());
  const auto adapters = m.Settled();
  ASSERT_EQ(adapters.size(), 2u);
  const NetworkAdapterInfo& eth0 = adapters[0];
  EXPECT_EQ(eth0.adapter_name, "eth0");
  EXPECT_EQ(eth0.adapter_id, "2");
  EXPECT_EQ(eth0.model, eth0.description);
  // The maker is found in the description, which begins "Intel Corporation". The description of
  // wlan0 only repeats its name, so that adapter ends up as "Generic".
  EXPECT_EQ(eth0.manufacturer, "Intel");
  EXPECT_EQ(eth0.ip_address, "192.168.1.50");
  // A prefix length of 24 means 24 leading one bits, which are three full bytes: 255.255.255.0.
  EXPECT_EQ(eth0.subnet_mask, "255.255.255.0");
  EXPECT_EQ(eth0.default_gateway, "192.168.1.1");
  EXPECT_EQ(eth0.dns_servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_TRUE(eth0.dhcp_enabled);
  EXPECT_TRUE(eth0.is_connected);
  EXPECT_FALSE(eth0.is_wireless);
  EXPECT_EQ(eth0.connection_type, "Ethernet");
  EXPECT_EQ(eth0.physical_medium, "Ethernet");
  EXPECT_EQ(eth0.connection_state, "Connected");
  EXPECT_EQ(eth0.link_speed_mbps, 1000u);
  EXPECT_EQ(eth0.duplex_mode, "Full");
  EXPECT_EQ(eth0.driver_version, "7.3.21");
  EXPECT_EQ(eth0.driver_date, "Unknown");
  EXPECT_EQ(eth0.bytes_sent, 2000u);
  // The first listing stores the current counter as the previous sample too. Starting from 0
  // instead would turn the bytes sent before the monitor existed into traffic of the first window.
  EXPECT_EQ(eth0.prev_bytes_sent, 2000u);
  EXPECT_EQ(eth0.packets_received, 6u);
  EXPECT_EQ(eth0.mtu_size, 1500u);
  EXPECT_DOUBLE_EQ(eth0.latency_ms, 12.5);
  EXPECT_EQ(eth0.latency_host, "First");

  const NetworkAdapterInfo& wlan0 = adapters[1];
  EXPECT_TRUE(wlan0.is_wireless);
  EXPECT_EQ(wlan0.connection_type, "Wi-Fi");
  EXPECT_EQ(wlan0.physical_medium, "Wireless");
  EXPECT_EQ(wlan0.connection_state, "Disconnected");
  EXPECT_EQ(wlan0.duplex_mode, "N/A (Wireless)");
  EXPECT_EQ(wlan0.ip_address, "Not assigned");
  EXPECT_EQ(wlan0.subnet_mask, "Not assigned");
  EXPECT_EQ(wlan0.default_gateway, "Not assigned");
  EXPECT_TRUE(wlan0.dns_servers.empty());
  EXPECT_EQ(wlan0.driver_version, "N/A");
  EXPECT_EQ(wlan0.driver_date, "N/A");
  EXPECT_EQ(wlan0.manufacturer, "Generic");
  // Disconnected adapters carry no latency.
  EXPECT_EQ(wlan0.latency_ms, 0.0);
  EXPECT_EQ(wlan0.latency_host, "");
}

// No counters are set for index 2. The adapter is still listed, but its state is empty rather than
// "Disconnected" and its duplex empty rather than "Unknown", so an unread link can be told from
// one that is down.
TEST(NetworkMonitor, UnreadableLinkLeavesLinkDetailsEmpty) {
  Monitor m;
  m.tables->SetInterfaces({Wired(2)});
  const auto adapters = m.monitor->GetNetworkAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_FALSE(adapters[0].is_connected);
  EXPECT_EQ(adapters[0].connection_state, "");
  EXPECT_EQ(adapters[0].duplex_mode, "");
  EXPECT_EQ(adapters[0].link_speed_mbps, 0u);
}

// Speed decides for Ethernet: 0 is "Unknown", 100 is "Full (likely)", 1000 and above in this table
// is "Full". The PPP row uses the same 100 as the first row to show that the type is looked at as
// well.
TEST(NetworkMonitor, DuplexFollowsTypeAndSpeed) {
  struct Case {
    InterfaceKind kind;
    std::uint64_t speed;
    const char* duplex;
  };
  const Case cases[] = {{InterfaceKind::kEthernet, 100, "Full (likely)"},
                        {InterfaceKind::kEthernet, 1000, "Full"},
                        {InterfaceKind::kEthernet, 10000, "Full"},
                        {InterfaceKind::kEthernet, 0, "Unknown"},
                        {InterfaceKind::kWireless, 300, "N/A (Wireless)"},
                        {InterfaceKind::kPpp, 100, "N/A"}};
  for (const Case& c : cases) {
    Monitor m;
    InterfaceDescription item = Wired(2);
    item.kind = c.kind;
    m.tables->SetInterfaces({item});
    m.tables->SetCounters(2, Counters(0, 0, c.speed));
    const auto adapters = m.monitor->GetNetworkAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].duplex_mode, c.duplex) << c.speed;
  }
}

// "Ethernet 2" is short and contains the word, so the plain name stays. The Intel text contains
// the word too but is long enough to be worth showing. The Realtek text lacks the word and is
// taken, and an empty description leaves the name as it was.
TEST(NetworkMonitor, EthernetNameTakesTheDescriptionUnlessItIsShortAndSaysEthernet) {
  struct Case {
    const char* description;
    const char* name;
  };
  const Case cases[] = {{"Intel(R) Ethernet Connection I219-V", "Intel(R) Ethernet Connection I219-V"},
                        {"Ethernet 2", "Ethernet"},
                        {"Realtek PCIe GbE", "Realtek PCIe GbE"},
                        {"", "Ethernet"}};
  for (const Case& c : cases) {
    Monitor m;
    InterfaceDescription item = Wired(2, "Ethernet");
    item.description = c.description;
    m.tables->SetInterfaces({item});
    const auto adapters = m.monitor->GetNetworkAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].adapter_name, c.name) << c.description;
  }
}

TEST(NetworkMonitor, ListsAtMostEveryFiveSecondsWithTheLatestRatesLaidOver) {
  Monitor m;
  m.tables->SetInterfaces({Wired(2)});
  m.tables->SetCounters(2, Counters(0, 1000));
  m.monitor->GetNetworkAdapters();
  EXPECT_EQ(m.tables->ListCalls(), 1);

  // The first rates cover the time since enumeration: 2 MB in 2 s.
  m.runtime->Advance(std::chrono::seconds(2));
  // Received grows by 2,000,000 bytes in 2 s, which is 8 Mbit/s, and sent by 500,000 bytes, which
  // is 2 Mbit/s. Together they make 10 Mbit/s, or 1 % of the 1000 Mbit/s link.
  m.tables->SetCounters(2, Counters(500'000, 2'001'000));
  m.monitor->UpdateStatistics();
  auto adapters = m.monitor->GetNetworkAdapters();
  // Two seconds after the listing the adapters come from the held list, so the new rates have to
  // be laid over it without another enumeration.
  EXPECT_EQ(m.tables->ListCalls(), 1);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_DOUBLE_EQ(adapters[0].download_mbps, 8.0);
  EXPECT_DOUBLE_EQ(adapters[0].upload_mbps, 2.0);
  EXPECT_DOUBLE_EQ(adapters[0].throughput_mbps, 10.0);
  EXPECT_DOUBLE_EQ(adapters[0].network_utilization_percent, 1.0);
  EXPECT_EQ(adapters[0].bytes_received, 2'001'000u);

  // A fresh listing keeps the rates and the previous sample.
  m.runtime->Advance(std::chrono::seconds(5));
  // Seven seconds have passed since the first listing, so this one enumerates again.
  // UpdateStatistics has not run in between, so the rates can only come from what the monitor
  // kept.
  adapters = m.monitor->GetNetworkAdapters();
  EXPECT_EQ(m.tables->ListCalls(), 2);
  EXPECT_DOUBLE_EQ(adapters[0].download_mbps, 8.0);
  EXPECT_EQ(adapters[0].prev_bytes_received, 2'001'000u);
}

// In the first row received grows by 125,000 bytes, or 1 Mbit/s and 0.1 %, while sent falls to 0,
// where an unsigned difference would wrap to a huge value. In the second, 75,000,000 bytes each
// way are 600 Mbit/s, and 1200 on a 1000 Mbit/s link is held at 100 %. The third must not divide
// by a speed of zero.
TEST(NetworkMonitor, RatesAndUtilisationEdges) {
  struct Case {
    const char* what;
    std::uint64_t speed_mbps;
    std::uint64_t sent_after, received_after;  // from 1'000'000 each, over one second
    double upload, download, utilisation;
  };
  const Case cases[] = {
      {"counters going backwards give 0", 1000, 0, 1'125'000, 0.0, 1.0, 0.1},
      {"more than the link carries caps at 100 %", 1000, 76'000'000, 76'000'000, 600.0, 600.0, 100.0},
      {"no link speed gives 0 %", 0, 2'000'000, 1'000'000, 8.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    Monitor m;
    m.tables->SetInterfaces({Wired(2)});
    m.tables->SetCounters(2, Counters(1'000'000, 1'000'000, c.speed_mbps));
    // Nothing has been listed yet, so this first update has to take the baseline of 1,000,000
    // bytes by itself. The second update then measures exactly one second.
    m.monitor->UpdateStatistics();
    m.runtime->Advance(std::chrono::seconds(1));
    m.tables->SetCounters(2, Counters(c.sent_after, c.received_after, c.speed_mbps));
    m.monitor->UpdateStatistics();
    const auto adapters = m.monitor->GetNetworkAdapters();
    ASSERT_EQ(adapters.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(adapters[0].upload_mbps, c.upload) << c.what;
    EXPECT_DOUBLE_EQ(adapters[0].download_mbps, c.download) << c.what;
    EXPECT_DOUBLE_EQ(adapters[0].network_utilization_percent, c.utilisation) << c.what;
  }
}

// Probes run at 0 s, 120 s and 240 s on the fake clock and ask the first, second and again the
// first target. The gateway is asked when the target is silent.
TEST(NetworkMonitor, LatencyFallsBackToGatewaysAndIsUnavailableWhenNothingAnswers) {
  Monitor m;
  m.tables->SetInterfaces({Wired(2)});
  m.tables->SetCounters(2, Counters(0, 0));

  // Before the first probe has ended, and when nothing answered: 0 and
  // "Unavailable", never a made-up figure.
  auto adapters = m.monitor->GetNetworkAdapters();
  // This holds whether or not the probe thread has finished by now, because no host has an answer
  // set.
  EXPECT_DOUBLE_EQ(adapters[0].latency_ms, 0.0);
  EXPECT_EQ(adapters[0].latency_host, "Unavailable");
  adapters = m.Settled();
  EXPECT_DOUBLE_EQ(adapters[0].latency_ms, 0.0);
  EXPECT_EQ(adapters[0].latency_host, "Unavailable");
  EXPECT_EQ(m.tables->Pinged(), (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));

  // A failed probe is not repeated on every listing; the gateway answers at
  // the next measurement (not before 120 s).
  m.tables->SetPingAnswer("192.168.1.1", 0.4);
  m.runtime->Advance(std::chrono::seconds(60));
  adapters = m.Settled();
  EXPECT_EQ(adapters[0].latency_host, "Unavailable");
  // The count is still two at 60 s, although Settled() listed the adapters twice more.
  EXPECT_EQ(m.tables->Pinged().size(), 2u);
  m.runtime->Advance(std::chrono::seconds(60));
  adapters = m.Settled();
  EXPECT_DOUBLE_EQ(adapters[0].latency_ms, 0.4);
  EXPECT_EQ(adapters[0].latency_host, "Gateway");
  // Targets are asked in turn.
  EXPECT_EQ(m.tables->Pinged()[2], "10.0.0.2");

  // A target answers; later everything fails and the last figure stays.
  m.tables->SetPingAnswer("10.0.0.1", 20.0);
  m.runtime->Advance(std::chrono::seconds(120));
  EXPECT_DOUBLE_EQ(m.Settled()[0].latency_ms, 20.0);
  m.tables->SetPingAnswer("10.0.0.1", std::nullopt);
  m.tables->SetPingAnswer("192.168.1.1", std::nullopt);
  m.runtime->Advance(std::chrono::seconds(240));
  // The last figure stays together with the host it was measured against, so 20.0 is not shown
  // beside another name or "Unavailable".
  adapters = m.Settled();
  EXPECT_DOUBLE_EQ(adapters[0].latency_ms, 20.0);
  EXPECT_EQ(adapters[0].latency_host, "First");
}

// The probe runs beside the callers: a slow echo holds up no listing.
class SlowEcho final : public FakeNetTables {
 public:
  std::optional<double> Ping(const std::string& host, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    // The wait checks the flag as well as the signal, so an echo that begins after Release()
    // passes straight through.
    released_.wait(lock, [this] { return released; });
    // The mutex guards the flag alone. Letting go of it here keeps the base class's Ping from
    // running under it.
    lock.unlock();
    return FakeNetTables::Ping(host, timeout);
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
};

// The echo stays blocked during all three rounds. If UpdateStatistics or GetNetworkAdapters waited
// for the probe, the loop would never reach Release() and the test would hang instead of failing.
TEST(NetworkMonitor, ListingDoesNotWaitForTheLatencyProbe) {
  auto runtime = std::make_shared<FakeRuntime>();
  auto tables = std::make_shared<SlowEcho>();
  tables->SetInterfaces({Wired(2)});
  tables->SetCounters(2, Counters(0, 0));
  tables->SetPingAnswer("10.0.0.1", 3.0);
  NetworkMonitorOptions options;
  options.runtime = runtime;
  options.tables = tables;
  options.latency_targets = {{"10.0.0.1", "First"}};
  NetworkMonitor monitor(options);
  for (int i = 0; i < 3; ++i) {
    monitor.UpdateStatistics();
    EXPECT_EQ(monitor.GetNetworkAdapters()[0].latency_host, "Unavailable");
  }
  // The release has to come before the wait for the threads, since the probe thread cannot end
  // while its echo is held.
  tables->Release();
  ASSERT_TRUE(runtime->AwaitAllThreadsEnded());
  EXPECT_DOUBLE_EQ(monitor.GetNetworkAdapters()[0].latency_ms, 3.0);
}

// An empty result does not start a new five-second hold. The listings are one at the start, one at
// 5 s that finds nothing, and one more from the next call at the same clock time, which makes
// three.
TEST(NetworkMonitor, EmptyEnumerationKeepsThePreviousListAndTriesAgain) {
  Monitor m;
  m.tables->SetInterfaces({Wired(2)});
  ASSERT_EQ(m.monitor->GetNetworkAdapters().size(), 1u);
  m.tables->SetInterfaces({});
  m.runtime->Advance(std::chrono::seconds(5));
  EXPECT_EQ(m.monitor->GetNetworkAdapters().size(), 1u);
  EXPECT_EQ(m.monitor->GetNetworkAdapters().size(), 1u);
  EXPECT_EQ(m.tables->ListCalls(), 3);
}

// Four threads each update and read one monitor 200 times. Seeing two adapters in each round shows
// that no caller meets a list that is partly built.
TEST(NetworkMonitor, ServesCallersOnSeveralThreads) {
  Monitor m;
  m.tables->SetInterfaces({Wired(2), Wired(5, "eth1")});
  m.tables->SetCounters(2, Counters(0, 0));
  m.tables->SetCounters(5, Counters(0, 0));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        m.monitor->UpdateStatistics();
        EXPECT_EQ(m.monitor->GetNetworkAdapters().size(), 2u);
      }
    });
  }
  // The threads hold the fixture by reference, so they are joined before it goes out of scope.
  for (auto& caller : callers) caller.join();
}

// The fixture machine's tables, with every echo failing so that no ping
// leaves the test.
class NoEcho final : public platform::NetTables {
 public:
  // Takes ownership of the wrapped tables. The other calls are passed on unchanged, so the
  // adapters come from the real Linux reader.
  explicit NoEcho(std::unique_ptr<platform::NetTables> tables) : tables_(std::move(tables)) {}
  std::vector<InterfaceDescription> ListInterfaces() override { return tables_->ListInterfaces(); }
  std::optional<InterfaceCounters> ReadCounters(std::uint32_t index) override { return tables_->ReadCounters(index); }
  std::optional<std::vector<platform::SocketOwner>> ReadSocketOwners(platform::SocketTable table) override {
    return tables_->ReadSocketOwners(table);
  }
  std::optional<std::string> ReadProcessName(std::uint32_t pid) override { return tables_->ReadProcessName(pid); }
  std::optional<double> Ping(const std::string&, std::chrono::milliseconds) override { return std::nullopt; }

 private:
  std::unique_ptr<platform::NetTables> tables_;
};

// Runs the monitor over the Linux table reader and the fixture's files instead of scripted tables,
// which covers the path from the system's own formats to the adapter record.
TEST(NetworkMonitor, ReadsTheFixtureMachine) {
  testing::NetFixture fixture;
  NetworkMonitorOptions options;
  options.runtime = std::make_shared<FakeRuntime>();
  options.tables = std::make_shared<NoEcho>(platform::MakeLinuxNetTables(fixture.Options()));
  NetworkMonitor monitor(options);
  const auto adapters = monitor.GetNetworkAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].adapter_name, "eth0");
  EXPECT_EQ(adapters[0].manufacturer, "Intel");
  EXPECT_EQ(adapters[0].driver_version, "7.3.21-k8-NAPI");
  EXPECT_EQ(adapters[0].default_gateway, "192.168.1.1");
  EXPECT_EQ(adapters[1].adapter_name, "wlan0");
}

}  // namespace
}  // namespace brenmoor::hardware
