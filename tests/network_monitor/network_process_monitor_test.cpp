/*
 * Checks how NetworkProcessMonitor builds network figures for each process from socket tables,
 * which give the connection counts, and from trace events, which give the bytes. Tests either call
 * UpdateConnectionTables, OnTraceEvent and UpdateRates by hand or call Initialize and let the poll
 * thread do the work. UpdateRates turns received bytes into rates once a window of at least one
 * second has passed. A table scan refreshes the counts and drops entries of processes that have
 * ended, lost their pid to another or been idle for long. A returned record with pid 0 means that
 * there is no entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "Core/hardware-monitoring/network/network_process_monitor.h"
#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/net_tables/fake_net_tables.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/kernel_trace/loopback_traffic.h"
#include "tests/network_monitor/net_fixture.h"
#include "tests/support/eventually.h"

namespace brenmoor::hardware {
namespace {

using platform::FakeNetTables;
using platform::FakeRuntime;
using platform::SocketOwner;
using platform::SocketTable;
using testing::Eventually;

// Makes one endpoint for each pid given, so a repeated pid counts more than once: Rows({60, 60,
// 70}) gives pid 60 two connections and pid 70 one.
std::vector<SocketOwner> Rows(std::initializer_list<std::uint32_t> pids) {
  std::vector<SocketOwner> rows;
  for (const auto pid : pids) rows.push_back({"127.0.0.1", 80, 1, 1, pid});
  return rows;
}

// The monitor is declared last and so destroyed first, while the mutex and the map that its
// start-time callback uses still exist. The callback holds the address of this object, which
// therefore has to stay in place.
struct Monitor {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeNetTables> tables = std::make_shared<FakeNetTables>();
  krabs::trace_context context{krabs::tcpip::lookup_schema};
  std::mutex starts_mutex;
  std::map<std::uint32_t, std::optional<std::uint64_t>> start_times;  // empty value: ended
  std::unique_ptr<NetworkProcessMonitor> monitor;

  // The lock is needed because a started monitor may ask for start times from its own thread while
  // the test changes them.
  void SetStartTime(std::uint32_t pid, std::optional<std::uint64_t> start) {
    std::lock_guard lock(starts_mutex);
    start_times[pid] = start;
  }

  explicit Monitor(NetworkProcessMonitorOptions options = {}) {
    options.runtime = runtime;
    options.tables = tables;
    // A switch left unset is turned off here, so a test that says nothing about tracing does not
    // start a trace.
    if (!options.enable_trace) options.enable_trace = false;
    if (!options.poll_interval) options.poll_interval = std::chrono::milliseconds(2000);
    // Every pid runs, started at time 1, unless a test says otherwise.
    options.process_start_time = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      std::lock_guard lock(starts_mutex);
      const auto found = start_times.find(pid);
      // A pid missing from the map counts as running since time 1. A pid stored with an empty
      // value counts as ended, so the two cases must not be merged.
      return found == start_times.end() ? std::optional<std::uint64_t>(1) : found->second;
    };
    monitor = std::make_unique<NetworkProcessMonitor>(std::move(options));
    // Both tables start out readable but empty. That differs from std::nullopt, which stands for a
    // table that could not be read.
    tables->SetTable(SocketTable::kTcp4, Rows({}));
    tables->SetTable(SocketTable::kUdp4, Rows({}));
  }

  void Event(std::uint32_t pid, krabs::tcpip::network_event::kind what, std::uint32_t size) {
    krabs::tcpip::network_event event;
    event.pid = pid;
    event.size = size;
    event.what = what;
    // The buffer is a named local so that it outlives the call to OnTraceEvent, which reads the
    // record built with it.
    krabs::tcpip::payload_buffer buffer;
    monitor->OnTraceEvent(krabs::tcpip::make_record(event, buffer), context);
  }
  void Send(std::uint32_t pid, std::uint32_t size) { Event(pid, krabs::tcpip::network_event::send, size); }
  void Receive(std::uint32_t pid, std::uint32_t size) { Event(pid, krabs::tcpip::network_event::receive, size); }
};

TEST(NetworkProcessMonitor, WithoutTraceEndpointsCountAndBytesStayZero) {
  testing::NetFixture fixture;
  NetworkProcessMonitorOptions options;
  options.runtime = std::make_shared<FakeRuntime>();
  options.tables = platform::MakeLinuxNetTables(fixture.Options());
  options.enable_trace = false;
  options.poll_interval = std::chrono::milliseconds(2000);
  NetworkProcessMonitor monitor(options);
  // The scan is called directly and Initialize is not, so the counts below come from exactly one
  // pass over the fixture's tables.
  monitor.UpdateConnectionTables();

  // Three IPv4 TCP rows and one UDP endpoint.
  const ProcessNetworkStats stats = monitor.GetProcessStats(100);
  EXPECT_EQ(stats.pid, 100u);
  EXPECT_EQ(stats.name, "nginx-with-a-long-name");
  EXPECT_EQ(stats.connections, 4u);
  EXPECT_EQ(stats.total_send_bytes + stats.total_recv_bytes, 0u);
  EXPECT_EQ(stats.send_bytes_per_sec + stats.recv_bytes_per_sec, 0.0);
  // Its only IPv4 socket is shared with 100; its IPv6 one does not count.
  EXPECT_EQ(monitor.GetProcessStats(200).pid, 0u);
}

TEST(NetworkProcessMonitor, UnknownPidGivesTheEmptyRecord) {
  Monitor m;
  const ProcessNetworkStats stats = m.monitor->GetProcessStats(777);
  EXPECT_EQ(stats.pid, 0u);
  EXPECT_EQ(stats.name, "");
  EXPECT_EQ(stats.connections, 0u);
  EXPECT_EQ(stats.last_update, 0);
}

// Pids 0 and 4 are offered by each route that could create an entry: table rows, byte events and a
// connect event, which carries no bytes.
TEST(NetworkProcessMonitor, SystemPidsNeverMakeEntries) {
  Monitor m;
  m.tables->SetTable(SocketTable::kTcp4, Rows({0, 4, 0}));
  m.monitor->UpdateConnectionTables();
  m.Send(0, 100);
  m.Receive(4, 100);
  m.Event(4, krabs::tcpip::network_event::connect, 0);
  EXPECT_EQ(m.monitor->GetProcessStats(0).pid, 0u);
  EXPECT_EQ(m.monitor->GetProcessStats(4).pid, 0u);
}

// Sizes from 1 to 99,999,999 count. The neighbours 0 and 100,000,000 are dropped, and the rows
// test both sides of each limit.
TEST(NetworkProcessMonitor, EventSizesOutsideTheAcceptedRangeAreDropped) {
  struct Case {
    std::uint32_t size;
    std::uint64_t counted;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {99'999'999, 99'999'999}, {100'000'000, 0}};
  for (const Case& c : cases) {
    Monitor m;
    m.tables->SetProcessName(50, "curl");
    m.Send(50, c.size);
    m.Receive(50, c.size);
    // One second is the shortest window that UpdateRates accepts, so the totals are settled when
    // they are read.
    m.runtime->Advance(std::chrono::seconds(1));
    m.monitor->UpdateRates();
    const ProcessNetworkStats stats = m.monitor->GetProcessStats(50);
    EXPECT_EQ(stats.total_send_bytes, c.counted) << c.size;
    EXPECT_EQ(stats.total_recv_bytes, c.counted) << c.size;
    // The name is checked for counted sizes alone; for a dropped event the test makes no claim
    // about it.
    if (c.counted != 0) {
      EXPECT_EQ(stats.name, "curl");
    }
  }
}

TEST(NetworkProcessMonitor, UndecodableRecordsAreDroppedQuietly) {
  Monitor m;
  krabs::tcpip::network_event event;
  event.pid = 50;
  event.size = 10;
  krabs::tcpip::payload_buffer buffer;
  krabs::event_record record = krabs::tcpip::make_record(event, buffer);
  record.header.descriptor.version = 9;  // no schema
  EXPECT_NO_THROW(m.monitor->OnTraceEvent(record, m.context));
  // The record is built anew so that the version is valid again and the short length is its only
  // defect. OnTraceEvent must not let either decoding failure escape to its caller.
  record = krabs::tcpip::make_record(event, buffer);
  record.user_data_length = 6;  // "size" cut short
  EXPECT_NO_THROW(m.monitor->OnTraceEvent(record, m.context));
  EXPECT_EQ(m.monitor->GetProcessStats(50).total_send_bytes, 0u);
}

TEST(NetworkProcessMonitor, RatesCoverWindowsOfAtLeastOneSecondFromWhenTheProcessWasFirstSeen) {
  Monitor m;
  m.runtime->Advance(std::chrono::hours(5));
  m.Receive(50, 3000);
  m.Send(50, 1000);
  m.runtime->Advance(std::chrono::milliseconds(999));
  // At 999 ms the window is still too short, and last_update stays 0. The call must also leave the
  // window's start and its bytes alone, or the next rate would cover only the remaining 501 ms.
  m.monitor->UpdateRates();
  EXPECT_EQ(m.monitor->GetProcessStats(50).last_update, 0);

  // The first window starts when the process was first seen, not at the
  // clock's zero, so the first rate is the real one.
  m.runtime->Advance(std::chrono::milliseconds(501));
  m.monitor->UpdateRates();
  ProcessNetworkStats stats = m.monitor->GetProcessStats(50);
  // The window is 999 + 501 = 1500 ms, so 3000 bytes received make 2000 bytes per second. The five
  // hours before the first event must not enter the division.
  EXPECT_DOUBLE_EQ(stats.recv_bytes_per_sec, 2000.0);
  EXPECT_DOUBLE_EQ(stats.send_bytes_per_sec, 1000.0 / 1.5);
  EXPECT_EQ(stats.total_recv_bytes, 3000u);
  EXPECT_NE(stats.last_update, 0);

  // The second window holds only its own bytes: 500 over 2 s is 250 per second, and sending drops
  // to 0. The total goes on growing, from 3000 to 3500.
  m.Receive(50, 500);
  m.runtime->Advance(std::chrono::seconds(2));
  m.monitor->UpdateRates();
  stats = m.monitor->GetProcessStats(50);
  EXPECT_DOUBLE_EQ(stats.recv_bytes_per_sec, 250.0);
  EXPECT_DOUBLE_EQ(stats.send_bytes_per_sec, 0.0);
  EXPECT_EQ(stats.total_recv_bytes, 3500u);
}

// Pid 60 has two endpoints and sends data, pid 70 has one endpoint and sends none. That difference
// decides which of them outlives the idle limit at the end.
TEST(NetworkProcessMonitor, ClosedEndpointsDropConnectionsThenRatesThenIdleEntries) {
  Monitor m;
  m.tables->SetTable(SocketTable::kTcp4, Rows({60, 60, 70}));
  m.monitor->UpdateConnectionTables();
  EXPECT_EQ(m.monitor->GetProcessStats(60).connections, 2u);
  m.Send(60, 6000);
  m.runtime->Advance(std::chrono::seconds(1));
  m.monitor->UpdateRates();
  EXPECT_DOUBLE_EQ(m.monitor->GetProcessStats(60).send_bytes_per_sec, 6000.0);

  m.tables->SetTable(SocketTable::kTcp4, Rows({}));
  m.monitor->UpdateConnectionTables();
  // The count follows the tables at once, while the last rate is held for a while, so a process
  // that has just closed its sockets does not drop to zero immediately.
  EXPECT_EQ(m.monitor->GetProcessStats(60).connections, 0u);
  EXPECT_DOUBLE_EQ(m.monitor->GetProcessStats(60).send_bytes_per_sec, 6000.0);  // held for 6 s
  m.runtime->Advance(std::chrono::seconds(6));
  m.monitor->UpdateConnectionTables();
  EXPECT_DOUBLE_EQ(m.monitor->GetProcessStats(60).send_bytes_per_sec, 0.0);

  // After an hour idle, the process without traffic goes; the one with
  // counted bytes stays.
  m.runtime->Advance(std::chrono::minutes(61));
  m.monitor->UpdateConnectionTables();
  EXPECT_EQ(m.monitor->GetProcessStats(70).pid, 0u);
  EXPECT_EQ(m.monitor->GetProcessStats(60).pid, 60u);
}

// The scan comes 61 minutes after the event, past the idle limit, while the 4000 bytes are still
// waiting for a rate. Removing the entry for having no counted total would lose them.
TEST(NetworkProcessMonitor, BytesNotYetInARateKeepTheirEntry) {
  Monitor m;
  m.runtime->Advance(std::chrono::hours(2));
  m.Receive(80, 4000);
  m.runtime->Advance(std::chrono::minutes(61));
  m.monitor->UpdateConnectionTables();  // before the first rate computation
  m.monitor->UpdateRates();
  EXPECT_EQ(m.monitor->GetProcessStats(80).total_recv_bytes, 4000u);
}

// A pid alone does not identify a process, so the scan compares start times as well. Pid 90 has no
// start time any more, and pid 91 changes from 600 to 900; both entries have to go.
TEST(NetworkProcessMonitor, EndedProcessesAndReusedPidsLoseTheirTotals) {
  Monitor m;
  m.SetStartTime(90, 500);
  m.SetStartTime(91, 600);
  m.Send(90, 7000);
  m.Send(91, 3000);
  m.runtime->Advance(std::chrono::seconds(1));
  m.monitor->UpdateRates();
  ASSERT_EQ(m.monitor->GetProcessStats(90).total_send_bytes, 7000u);

  // 90 ended; 91's pid now names a process started later.
  m.SetStartTime(90, std::nullopt);
  m.SetStartTime(91, 900);
  m.monitor->UpdateConnectionTables();
  EXPECT_EQ(m.monitor->GetProcessStats(90).pid, 0u);
  EXPECT_EQ(m.monitor->GetProcessStats(91).pid, 0u);

  // The new process of pid 91 counts from zero.
  m.Send(91, 100);
  m.runtime->Advance(std::chrono::seconds(1));
  m.monitor->UpdateRates();
  EXPECT_EQ(m.monitor->GetProcessStats(91).total_send_bytes, 100u);
  // This second scan finds the start time of 900 unchanged. It would drop the entry again if the
  // new one had kept the old process's 600.
  m.monitor->UpdateConnectionTables();
  EXPECT_EQ(m.monitor->GetProcessStats(91).total_send_bytes, 100u);
}

// A table that cannot be read does not stop the scan: the UDP row for pid 90 still counts. No
// process name was set for that pid, hence "Unknown".
TEST(NetworkProcessMonitor, UnreadableTablesAddNothingForOneScan) {
  Monitor m;
  m.tables->SetTable(SocketTable::kTcp4, std::nullopt);
  m.tables->SetTable(SocketTable::kUdp4, Rows({90}));
  m.monitor->UpdateConnectionTables();
  EXPECT_EQ(m.monitor->GetProcessStats(90).connections, 1u);
  EXPECT_EQ(m.monitor->GetProcessStats(90).name, "Unknown");
}

// Configured intervals are held between 100 ms and 60 s: 50 ms is raised to 100 ms and 120 s is
// lowered to 60 s.
TEST(NetworkProcessMonitor, PollIntervalIsClampedAndEachPollScans) {
  struct Case {
    std::chrono::milliseconds configured;
    std::chrono::milliseconds used;
  };
  const Case cases[] = {{std::chrono::milliseconds(50), std::chrono::milliseconds(100)},
                        {std::chrono::milliseconds(120000), std::chrono::milliseconds(60000)}};
  for (const Case& c : cases) {
    NetworkProcessMonitorOptions options;
    options.poll_interval = c.configured;
    Monitor m(options);
    ASSERT_TRUE(m.monitor->Initialize());
    // The poll thread has to be waiting before the clock moves. If it started its wait after the
    // advance, it would count the interval from the later time and the second scan would not come.
    ASSERT_TRUE(m.runtime->AwaitBlockedWaits(1));
    EXPECT_EQ(m.tables->TableReads(), 2);
    m.runtime->Advance(c.used - std::chrono::milliseconds(1));
    m.runtime->Advance(std::chrono::milliseconds(1));
    // Each scan reads two tables, TCP and UDP for IPv4, so the count goes from 2 to 4. It is
    // polled because the scan runs on another thread.
    EXPECT_TRUE(Eventually([&] { return m.tables->TableReads() == 4; }));
    EXPECT_EQ(m.runtime->StartedThreads(), std::vector<std::string>{"net-owner-poll"});
    m.monitor->Shutdown();
    EXPECT_TRUE(m.runtime->AwaitAllThreadsEnded());
  }
}

// A collector that hands the records it is given to the session and then
// waits for stop().
class ScriptedBackend final : public krabs::trace_backend {
 public:
  explicit ScriptedBackend(std::vector<krabs::tcpip::network_event> events) : events_(std::move(events)) {}
  std::string describe() const override { return "scripted"; }
  std::uint32_t start(std::uint32_t) override { return 0; }
  // Keeps the session's thread inside this call after the last record, as a live collector would,
  // until stop() is called from another thread.
  std::uint32_t process(const std::function<void(const krabs::event_record&)>& deliver) override {
    for (const auto& event : events_) {
      // Each record gets its own buffer, which lives until deliver has returned.
      krabs::tcpip::payload_buffer buffer;
      deliver(krabs::tcpip::make_record(event, buffer));
    }
    std::unique_lock lock(mutex_);
    delivered_ = true;
    // The flag is tested before waiting, so a stop() that came while records were still being
    // delivered is not missed.
    changed_.wait(lock, [this] { return stopped_; });
    return 0;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool Delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::vector<krabs::tcpip::network_event> events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool delivered_ = false;
  bool stopped_ = false;
};

// The switch alone decides: the session picks a collector the account may
// use, so no privilege check stands before it.
TEST(NetworkProcessMonitor, TraceRunsWhenTheSwitchIsOn) {
  struct Case {
    bool enabled;
    bool traced;
  };
  const Case cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    krabs::tcpip::network_event event;
    event.pid = 321;
    event.size = 700;
    auto backend = std::make_shared<ScriptedBackend>(std::vector{event});
    std::string session_name;
    // The session gets a runtime of its own. Sharing the monitor's would mix the session's threads
    // and waits into the counts checked below.
    auto runtime_for_session = std::make_shared<FakeRuntime>();
    NetworkProcessMonitorOptions options;
    options.enable_trace = c.enabled;
    options.make_session = [&](const std::string& name) {
      session_name = name;
      return std::make_unique<krabs::kernel_session>(
          name, krabs::session_options{runtime_for_session, {backend}, {}});
    };
    Monitor m(options);
    m.monitor->Initialize();
    ASSERT_TRUE(m.runtime->AwaitBlockedWaits(1));  // the poll thread parked
    if (c.traced) {
      ASSERT_TRUE(Eventually([&] { return backend->Delivered(); }));
      // The name is read after Delivered() has turned true, and by then the factory has run and
      // set it.
      EXPECT_EQ(session_name, "BrenmoorNetworkMonitor");
      // Two seconds is the fixture's poll interval. The test does not call UpdateRates itself, so
      // the 700 bytes can reach the total only through the poll thread.
      m.runtime->Advance(std::chrono::seconds(2));
      EXPECT_TRUE(Eventually([&] { return m.monitor->GetProcessStats(321).total_send_bytes == 700; }));
      EXPECT_EQ(m.runtime->StartedThreads(), (std::vector<std::string>{"net-trace", "net-owner-poll"}));
    } else {
      EXPECT_EQ(m.runtime->StartedThreads(), std::vector<std::string>{"net-owner-poll"});
    }
    // Shut-down ends the trace inside its run and the poll inside its wait.
    m.monitor->Shutdown();
    EXPECT_TRUE(m.runtime->AwaitAllThreadsEnded(std::chrono::seconds(5)));
  }
}

// The session factory throws. The error must stay inside the monitor, and the socket tables must
// still be scanned, so pid 91 keeps its one connection.
TEST(NetworkProcessMonitor, TraceSetUpFailureLeavesTheTablesRunning) {
  NetworkProcessMonitorOptions options;
  options.enable_trace = true;
  options.make_session = [](const std::string&) -> std::unique_ptr<krabs::kernel_session> {
    throw std::runtime_error("no session");
  };
  Monitor m(options);
  m.tables->SetTable(SocketTable::kUdp4, Rows({91}));
  m.monitor->Initialize();
  ASSERT_TRUE(m.runtime->AwaitBlockedWaits(1));
  EXPECT_EQ(m.monitor->GetProcessStats(91).connections, 1u);
  EXPECT_TRUE(Eventually([&] { return m.runtime->RunningThreads() == 1; }));  // the trace thread ended
  m.monitor->Shutdown();
}

// Runs on the real clock, the real tables and whatever collector the machine offers, which is why
// it waits up to 15 s and may skip itself.
TEST(NetworkProcessMonitor, RealTraceCountsThisProcessesLoopbackBytes) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel trace needs root";
  NetworkProcessMonitorOptions options;
  options.runtime = platform::SystemRuntime();
  options.enable_trace = true;
  options.poll_interval = std::chrono::milliseconds(100);
  NetworkProcessMonitor monitor(options);
  monitor.Initialize();

  testing::LoopbackTraffic traffic;
  const auto pid = static_cast<std::uint32_t>(getpid());
  // Whichever collector serves (the eBPF trace, or socket counters where it
  // cannot load), the bytes reach the process's figures; the counters need
  // the connection to outlive their baseline reading, so it is exchanged
  // again until they show.
  const bool seen = Eventually(
      [&] {
        traffic.Exchange();
        const ProcessNetworkStats stats = monitor.GetProcessStats(pid);
        return stats.total_send_bytes >= 2 * testing::kPayload && stats.total_recv_bytes >= 2 * testing::kPayload;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(50));
  const ProcessNetworkStats stats = monitor.GetProcessStats(pid);
  // Skips only when no sent bytes were seen at all. If some arrived but too few, a collector is
  // running, and the check below fails and prints both totals.
  if (!seen && stats.total_send_bytes == 0) GTEST_SKIP() << "no kernel trace collector runs here";
  EXPECT_TRUE(seen) << stats.total_send_bytes << " / " << stats.total_recv_bytes;
  EXPECT_GE(stats.connections, 2u);  // both ends of the connection, and the listener
  monitor.Shutdown();
}

// The second call also reports success but must not start another poll thread. With the trace off,
// one thread is the full count.
TEST(NetworkProcessMonitor, InitializeTwiceStartsOnce) {
  Monitor m;
  EXPECT_TRUE(m.monitor->Initialize());
  EXPECT_TRUE(m.monitor->Initialize());
  EXPECT_EQ(m.runtime->StartedThreads().size(), 1u);
}

}  // namespace
}  // namespace brenmoor::hardware
