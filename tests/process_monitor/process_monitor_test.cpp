// The process monitor: its update cycle, the table refresh, the CPU, memory
// and GPU figures and the five views.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/counters/fake_counters.h"
#include "Platform/counters/proc_counters.h"
#include "Platform/process_table/fake_process_table.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/process_monitor/test_support.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

using namespace std::chrono_literals;
using brenmoor::testing::FakeGpuClients;
using brenmoor::testing::FakeResolver;
using brenmoor::testing::SensorsLog;
using platform::FakeProcessTable;
using platform::ProcessCpuTimes;
using platform::ProcessMemoryCounters;

constexpr std::uint64_t kMiB = 1 << 20;
// 100-ns units of one second of processor time.
constexpr std::uint64_t kSecond = 10'000'000;

class FakeNetwork final : public ProcessNetworkSource {
 public:
  explicit FakeNetwork(std::map<std::uint32_t, ProcessNetworkFigures> figures) : figures_(std::move(figures)) {}
  bool Initialize() override { return true; }
  ProcessNetworkFigures GetProcessStats(std::uint32_t pid) override {
    auto it = figures_.find(pid);
    return it == figures_.end() ? ProcessNetworkFigures{} : it->second;
  }

 private:
  std::map<std::uint32_t, ProcessNetworkFigures> figures_;
};

class FakeServices final : public ServiceHostDirectory {
 public:
  std::map<std::uint32_t, std::vector<HostedService>> hosts;
  bool fails = false;
  std::optional<std::vector<HostedService>> ServicesOfProcess(std::uint32_t pid) override {
    if (fails) return std::nullopt;
    auto it = hosts.find(pid);
    return it == hosts.end() ? std::vector<HostedService>{} : it->second;
  }
};

// The fake table, except that memory reads throw while `throw_memory` is set,
// that CPU-time reads pass through `on_cpu_times` and that the processes of
// `kernel_threads` read as having no memory.
class HookedTable final : public platform::ProcessTable {
 public:
  explicit HookedTable(std::shared_ptr<FakeProcessTable> table) : table_(std::move(table)) {}
  std::atomic<bool> throw_memory{false};
  std::atomic<int> memory_reads{0};
  std::function<void(const platform::ProcessIdentity&, std::optional<ProcessCpuTimes>&)> on_cpu_times;
  std::set<pid_t> kernel_threads;  // set before the monitor starts

  std::optional<std::vector<platform::ProcessListing>> SnapshotProcesses() override { return table_->SnapshotProcesses(); }
  std::optional<platform::ProcessListing> DescribeProcess(std::uint32_t pid) override { return table_->DescribeProcess(pid); }
  std::optional<std::string> ReadImagePath(const platform::ProcessIdentity& p) override { return table_->ReadImagePath(p); }
  std::optional<ProcessCpuTimes> ReadCpuTimes(const platform::ProcessIdentity& p) override {
    auto times = table_->ReadCpuTimes(p);
    if (on_cpu_times) on_cpu_times(p, times);
    return times;
  }
  std::optional<ProcessMemoryCounters> ReadMemoryCounters(const platform::ProcessIdentity& p) override {
    ++memory_reads;
    if (throw_memory) throw std::runtime_error("memory query failed");
    return table_->ReadMemoryCounters(p);
  }
  std::optional<std::uint64_t> ReadPrivateWorkingSet(const platform::ProcessIdentity& p) override {
    return table_->ReadPrivateWorkingSet(p);
  }
  std::optional<platform::ProcessMemoryReading> ReadMemory(const platform::ProcessIdentity& p) override {
    if (!kernel_threads.contains(p.pid)) return ProcessTable::ReadMemory(p);
    platform::ProcessMemoryReading reading;
    reading.without_memory = true;
    return reading;
  }
  std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) override { return table_->CountOpenHandles(pid); }
  std::uint32_t CurrentProcessId() const override { return table_->CurrentProcessId(); }
  std::uint32_t LogicalProcessorCount() override { return table_->LogicalProcessorCount(); }
  std::optional<std::uint64_t> BootClockTicks() override { return table_->BootClockTicks(); }

 private:
  std::shared_ptr<FakeProcessTable> table_;
};

// Counters that count the reads of their process list.
class CountingCounters final : public platform::PerformanceCounters {
 public:
  explicit CountingCounters(std::shared_ptr<platform::FakeCounters> counters) : counters_(std::move(counters)) {}
  std::atomic<int> snapshots{0};

  std::unique_ptr<platform::CounterQuery> OpenQuery() override { return counters_->OpenQuery(); }
  platform::ProcessorLayout ReadProcessorLayout() override { return counters_->ReadProcessorLayout(); }
  std::optional<std::vector<platform::ProcessEntry>> SnapshotProcesses() override {
    ++snapshots;
    return counters_->SnapshotProcesses();
  }
  void Pause(std::chrono::milliseconds duration) override { counters_->Pause(duration); }

 private:
  std::shared_ptr<platform::FakeCounters> counters_;
};

class ProcessMonitorTest : public ::testing::Test {
 protected:
  ProcessMonitorTest() {
    table_->Add(1, "init", 0);
    table_->Add(10, "editor", 1).image_path = "/usr/bin/editor";
  }

  ProcessMonitor::Options MakeOptions() {
    ProcessMonitor::Options options;
    options.runtime = runtime_;
    options.processes = table_;
    options.make_pdh_monitor = [] { return nullptr; };
    options.make_gpu_monitor = [this] {
      return std::make_unique<D3DKMTGpuMonitor>(D3DKMTGpuMonitor::Options{gpu_, runtime_});
    };
    options.make_network_monitor = [this]() -> std::unique_ptr<ProcessNetworkSource> {
      return network_.empty() ? nullptr : std::make_unique<FakeNetwork>(network_);
    };
    options.services = services_;
    ExecutableCheckSources checks;
    checks.resolver = std::make_shared<FakeResolver>();
    checks.processes = table_;
    options.checks = checks;
    return options;
  }

  ProcessMonitor& Start() {
    monitor_ = std::make_unique<ProcessMonitor>(MakeOptions());
    EXPECT_TRUE(monitor_->Initialize());
    return *monitor_;
  }

  static std::optional<ProcessInfo> Find(const std::vector<ProcessInfo>& view, std::uint32_t pid) {
    for (const ProcessInfo& info : view) {
      if (info.pid == pid) return info;
    }
    return std::nullopt;
  }
  std::optional<ProcessInfo> InCpuView(std::uint32_t pid) { return Find(monitor_->GetTopCpuProcesses(1000), pid); }

  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  std::shared_ptr<FakeProcessTable> table_ = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeGpuClients> gpu_ = std::make_shared<FakeGpuClients>();
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  std::map<std::uint32_t, ProcessNetworkFigures> network_;
  std::unique_ptr<ProcessMonitor> monitor_;
};

TEST_F(ProcessMonitorTest, NothingBeforeInitializeAndLastViewsAfterShutdown) {
  monitor_ = std::make_unique<ProcessMonitor>(MakeOptions());
  monitor_->Update();
  EXPECT_TRUE(monitor_->GetTopCpuProcesses(10).empty());
  EXPECT_TRUE(monitor_->GetTopMemoryProcesses(10).empty());
  ASSERT_TRUE(monitor_->Initialize());
  const auto before = monitor_->GetTopCpuProcesses(10);
  ASSERT_FALSE(before.empty());
  monitor_->Shutdown();
  monitor_->Update();
  EXPECT_EQ(monitor_->GetTopCpuProcesses(10).size(), before.size());
}

TEST_F(ProcessMonitorTest, InitializeAndShutdownTwice) {
  SensorsLog log;
  Start();
  EXPECT_TRUE(monitor_->Initialize());
  EXPECT_EQ(log.Count("[ProcessMonitor] Starting initialization..."), 2);
  EXPECT_EQ(log.Count("[ProcessMonitor] Already initialized"), 1);
  EXPECT_EQ(log.Count("[ProcessMonitor] Initialized successfully"), 1);
  monitor_->Shutdown();
  monitor_->Shutdown();
  monitor_.reset();
  EXPECT_EQ(log.Count("[ProcessMonitor] Shutdown complete"), 1);
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
}

TEST_F(ProcessMonitorTest, MeasurementsRunNoMoreOftenThanTheirIntervals) {
  Start();
  // At 1.2 s intervals: CPU every call, memory and the table every other.
  table_->Edit(10, [](auto& p) {
    p.cpu_times = ProcessCpuTimes{0, kSecond * 6 / 10};  // 0.6 s over 1.2 s on 4 processors
    p.memory = ProcessMemoryCounters{100 * kMiB, 10 * kMiB};
  });
  table_->Add(11, "newcomer", 1);
  runtime_->Advance(1200ms);
  monitor_->Update();
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 12.5);
  EXPECT_EQ(InCpuView(10)->working_set_mb, 0u);
  EXPECT_FALSE(InCpuView(11));

  // 300 ms later nothing is measured again, but the views are rebuilt.
  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{0, kSecond * 2}; });
  runtime_->Advance(300ms);
  monitor_->Update();
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 12.5);

  runtime_->Advance(900ms);
  monitor_->Update();
  EXPECT_EQ(InCpuView(10)->working_set_mb, 100u);
  EXPECT_TRUE(InCpuView(11));
  EXPECT_NE(InCpuView(10)->cpu_percent, 12.5);
}

TEST_F(ProcessMonitorTest, AFailedMeasurementIsDueAgainAtTheNextCall) {
  auto throwing = std::make_shared<HookedTable>(table_);
  ProcessMonitor::Options options = MakeOptions();
  options.processes = throwing;
  table_->Edit(10, [](auto& p) { p.memory = ProcessMemoryCounters{50 * kMiB, 0}; });
  throwing->throw_memory = true;
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());
  EXPECT_EQ(InCpuView(10)->working_set_mb, 0u);
  throwing->throw_memory = false;
  runtime_->Advance(300ms);
  monitor_->Update();
  EXPECT_EQ(InCpuView(10)->working_set_mb, 50u);
  const int reads = throwing->memory_reads;
  runtime_->Advance(300ms);
  monitor_->Update();  // memory succeeded 300 ms ago: not due
  EXPECT_EQ(throwing->memory_reads, reads);
}

TEST_F(ProcessMonitorTest, ProcessSeenJustNowIsMeasuredOverAWholeSpan) {
  // Each read of process 70 finds one clock tick (10 ms) more and takes 5 ms.
  // The table tells no boot clock: the process may have run at the last
  // refresh, so it is measured from its first listing on.
  auto hooked = std::make_shared<HookedTable>(table_);
  std::uint64_t ticks = 0;
  hooked->on_cpu_times = [&](const platform::ProcessIdentity& p, std::optional<ProcessCpuTimes>& times) {
    if (p.pid != 70 || !times) return;
    times->user = ++ticks * kSecond / 100;
    runtime_->Advance(5ms);
  };
  ProcessMonitor::Options options = MakeOptions();
  options.processes = hooked;
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());
  table_->Add(70, "fresh", 1);
  runtime_->Advance(2s);
  // Refreshed and measured in the same cycle: 10 ms over 5 ms would be 50 %.
  monitor_->Update();
  EXPECT_DOUBLE_EQ(InCpuView(70)->cpu_percent, 0.0);
  runtime_->Advance(1s);
  monitor_->Update();
  // Two ticks more than the refresh saw, over the 1015 ms since it: the
  // second second plus the three reads.
  const double expected = 20.0 / 1015.0 * 100.0 / 4.0;
  EXPECT_NEAR(InCpuView(70)->cpu_percent, expected, 1e-9);
}

// The collector's paces, with the interval between the table refreshes each
// gives: a refresh comes at most every 2 s, so at a 1-s pace every other cycle.
struct PaceCase {
  const char* name;
  std::chrono::milliseconds pace;
  std::chrono::milliseconds scans;
};

void PrintTo(const PaceCase& pace, std::ostream* out) { *out << pace.name; }

class BornSinceTheLastRefreshTest : public ProcessMonitorTest, public ::testing::WithParamInterface<PaceCase> {};

// A build's jobs live seconds to a minute: one first listed at a refresh
// has worked since it began, and at a 60-s poll it lives in no interval of
// its own. Its work counts over the interval since the last refresh, told
// by its start time on the boot clock (100 ticks a second here, 4
// processors), while a process that may have run at that refresh keeps
// the baseline of its first listing.
TEST_P(BornSinceTheLastRefreshTest, AProcessBornSinceCarriesItsWholeProcessorTime) {
  const PaceCase& pace = GetParam();
  const std::int64_t interval = pace.scans.count();  // S, in ms
  // The first refresh comes 10 000 s after boot; times below are in ms from it.
  constexpr std::uint64_t kFirstTicks = 1'000'000;
  const auto ticks = [](std::int64_t ms) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(kFirstTicks) + ms / 10); };
  const auto used = [](std::int64_t ms) { return ProcessCpuTimes{0, static_cast<std::uint64_t>(ms) * kSecond / 1000}; };
  const std::int64_t mid = interval * 3 / 2;  // the middle of the second interval
  const std::uint64_t long_ago = 500;

  // The processes at time `t`.
  const auto arrange = [&](std::int64_t t) {
    table_->SetBootClockTicks(ticks(t));
    // Long-lived, at half of one processor.
    table_->Edit(10, [&](auto& p) { p.cpu_times = used(1'000'000 + t / 2); });
    // Born 30 s before the first refresh, at a whole processor since.
    table_->Edit(20, [&](auto& p) { p.cpu_times = used(30'000 + t); });
    if (t < mid) {
      table_->Edit(500, [&](auto& p) { p.cpu_times = used(400'000 + t); });
    } else {
      // Pid 500 ended and went to a compile job born in mid-interval,
      // running on one processor since.
      if (table_->DescribeProcess(500)->name != "cc1plus") table_->Add(500, "cc1plus", 1, ticks(mid));
      table_->Edit(500, [&](auto& p) { p.cpu_times = used(t - mid); });
      if (!table_->DescribeProcess(600)) table_->Add(600, "cc1plus", 1, ticks(mid));
      table_->Edit(600, [&](auto& p) { p.cpu_times = used(t - mid); });
    }
    if (t > interval) {
      // Born one tick after the second refresh on four threads, whose
      // times, rounded up by a tick each, hold more than the machine had.
      if (!table_->DescribeProcess(700)) table_->Add(700, "linker", 1, ticks(interval) + 1);
      table_->Edit(700, [&](auto& p) { p.cpu_times = used(4 * (t - interval) + 40); });
      // Born in the very tick of the second refresh: perhaps before it.
      if (!table_->DescribeProcess(900)) table_->Add(900, "same tick", 1, ticks(interval));
      table_->Edit(900, [&](auto& p) { p.cpu_times = used(t - interval); });
    }
    if (t >= interval * 3 / 4) {
      // Running before the second refresh, but its times could not be
      // read then, so that it was left out.
      if (!table_->DescribeProcess(800)) table_->Add(800, "left out", 1, ticks(interval * 3 / 4));
      table_->Edit(800, [&](auto& p) {
        if (t <= interval) {
          p.cpu_times.reset();
        } else {
          p.cpu_times = used(t - interval * 3 / 4);
        }
      });
    }
  };
  table_->Add(20, "early", 1, ticks(-30'000));
  table_->Add(500, "old job", 1, long_ago);
  arrange(0);
  Start();
  // The first refresh: no interval lies behind it, whenever its processes began.
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 0.0);
  EXPECT_DOUBLE_EQ(InCpuView(20)->cpu_percent, 0.0);

  std::int64_t t = 0;
  const auto run_to = [&](std::int64_t until) {
    while (t < until) {
      t += pace.pace.count();
      runtime_->Advance(pace.pace);
      arrange(t);
      monitor_->Update();
    }
  };
  run_to(interval);
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 12.5);   // half a processor of 4
  EXPECT_DOUBLE_EQ(InCpuView(20)->cpu_percent, 25.0);   // one of 4
  EXPECT_DOUBLE_EQ(InCpuView(500)->cpu_percent, 25.0);  // the old job
  EXPECT_FALSE(InCpuView(800));

  run_to(2 * interval);
  struct Expected {
    std::uint32_t pid;
    double percent;
  };
  const Expected expected[] = {
      {10, 12.5},
      {20, 25.0},
      // S/2 of work over S on 4 processors: half of one processor's 25 %.
      {500, 12.5},
      {600, 12.5},
      // 4 S + 40 ms over S on 4 processors: more than the whole machine.
      {700, 100.0},
      // Measured from their first listing on.
      {800, 0.0},
      {900, 0.0},
  };
  for (const Expected& process : expected) {
    SCOPED_TRACE(::testing::Message() << "pid " << process.pid);
    const auto info = InCpuView(process.pid);
    ASSERT_TRUE(info);
    EXPECT_NEAR(info->cpu_percent, process.percent, 1e-9);
  }
  EXPECT_EQ(InCpuView(500)->name, "cc1plus");
}

INSTANTIATE_TEST_SUITE_P(Paces, BornSinceTheLastRefreshTest,
                         ::testing::Values(PaceCase{"1s", 1000ms, 2000ms}, PaceCase{"5s", 5000ms, 5000ms},
                                           PaceCase{"60s", 60000ms, 60000ms}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessMonitorTest, ACpuPassMeasuresFromTheTimesItsOwnCycleRefreshListed) {
  // Process 10's own reads say 3 s of user time; its listings say otherwise,
  // so each figure shows which sample it was measured from.
  auto hooked = std::make_shared<HookedTable>(table_);
  int reads = 0;
  hooked->on_cpu_times = [&](const platform::ProcessIdentity& p, std::optional<ProcessCpuTimes>&) {
    if (p.pid == 10) ++reads;
  };
  ProcessMonitor::Options options = MakeOptions();
  options.processes = hooked;
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());  // times 0 at t = 0
  const platform::SteadyTime start = runtime_->SteadyNow();
  table_->Edit(10, [&](auto& p) {
    p.cpu_times = ProcessCpuTimes{0, kSecond * 3};
    p.listing.cpu_times = ProcessCpuTimes{0, kSecond};
    p.listing.cpu_times_read_at = start + 1s;
  });
  reads = 0;

  struct Step {
    std::chrono::milliseconds advance;
    std::optional<ProcessCpuTimes> listed;  // what the next listing shows, read at the cycle's start
    std::optional<ProcessCpuTimes> read;    // what a read of the process shows
    double percent;
    int reads;
  };
  const Step steps[] = {
      // t = 2 s, refresh and CPU pass: 1 s of CPU over the 1 s to the
      // listing's moment on 4 processors, without a read of its own.
      {2000ms, std::nullopt, std::nullopt, 25.0, 0},
      // t = 3.2 s, CPU pass only: the listing is stale, the read counts,
      // 2 s more over the 2.2 s since the listed moment.
      {1200ms, std::nullopt, std::nullopt, 2000.0 / 2200.0 * 100.0 / 4.0, 1},
      // t = 4 s, refresh only (the CPU pass ran 0.8 s ago): nothing measured,
      // although the listing shows 9 s.
      {800ms, ProcessCpuTimes{0, kSecond * 9}, ProcessCpuTimes{0, kSecond * 7 / 2}, 2000.0 / 2200.0 * 100.0 / 4.0, 0},
      // t = 4.5 s, CPU pass only: the listing of the cycle before is not
      // used; 0.5 s over the 1.3 s since the last pass.
      {500ms, std::nullopt, std::nullopt, 500.0 / 1300.0 * 100.0 / 4.0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "advance " << step.advance.count() << " ms");
    runtime_->Advance(step.advance);
    const platform::SteadyTime now = runtime_->SteadyNow();
    table_->Edit(10, [&](auto& p) {
      if (step.listed) {
        p.listing.cpu_times = step.listed;
        p.listing.cpu_times_read_at = now;
      }
      if (step.read) p.cpu_times = step.read;
    });
    reads = 0;
    monitor_->Update();
    EXPECT_NEAR(InCpuView(10)->cpu_percent, step.percent, 1e-9);
    EXPECT_EQ(reads, step.reads);
  }
}

TEST_F(ProcessMonitorTest, IdleShareIsWhatTheOthersLeave) {
  table_->Add(20, "busy", 1);
  Start();
  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond, kSecond}; });  // 2 s over 1 s / 4 = 50 %
  runtime_->Advance(1s);
  monitor_->Update();
  auto idle = InCpuView(0);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->name, "System Idle Process");
  EXPECT_EQ(idle->path, "");
  EXPECT_DOUBLE_EQ(idle->cpu_percent, 50.0);
  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond * 4, kSecond * 4}; });
  table_->Edit(20, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond * 4, 0}; });
  runtime_->Advance(1s);
  monitor_->Update();
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 100.0);  // capped
  EXPECT_DOUBLE_EQ(InCpuView(0)->cpu_percent, 0.0);
}

// With the counters, the idle entry shows the processors' idle time over
// the interval of the CPU pass, from /proc/stat: work of processes that
// came and went between two passes is in no entry, but it is no idle time.
TEST_F(ProcessMonitorTest, IdleShareIsTheProcessorsIdleTime) {
  const std::filesystem::path fixtures = brenmoor::testing::TestDataFolder() / "counters";
  brenmoor::testing::TempFolder tree;
  std::filesystem::copy(fixtures / "smt8", tree.path(), std::filesystem::copy_options::recursive);
  auto counters = std::make_shared<platform::ProcCounters>(platform::ProcCounters::Options{
      .proc_root = tree.path() / "proc",
      .sys_root = tree.path() / "sys",
      .runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce)});
  ProcessMonitor::Options options = MakeOptions();
  options.make_pdh_monitor = [counters] { return std::make_unique<PDHMonitor>(counters); };
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());

  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond, kSecond}; });  // 2 s over 1 s / 4 = 50 %
  std::filesystem::copy(fixtures / "smt8-later", tree.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  runtime_->Advance(1s);
  monitor_->Update();
  ASSERT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 50.0);
  // Between the two /proc/stat lines: idle 952 + iowait 30 of 1600 ticks.
  EXPECT_DOUBLE_EQ(InCpuView(0)->cpu_percent, 982.0 / 1600.0 * 100.0);
  // and interrupts 16 of 1600.
  EXPECT_DOUBLE_EQ(InCpuView(ProcessMonitor::kInterruptsPid)->cpu_percent, 1.0);
}

TEST_F(ProcessMonitorTest, ProcessorTimeThatGoesBackCountsAsNoUse) {
  Start();
  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond, kSecond}; });
  runtime_->Advance(1s);
  monitor_->Update();
  ASSERT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 50.0);
  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond / 2, 0}; });
  runtime_->Advance(1s);
  monitor_->Update();
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 0.0);
  // Measured again from the lower figure.
  table_->Edit(10, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond / 2, kSecond}; });
  runtime_->Advance(1s);
  monitor_->Update();
  EXPECT_DOUBLE_EQ(InCpuView(10)->cpu_percent, 25.0);
}

TEST_F(ProcessMonitorTest, InterruptTimeFromTheCounters) {
  auto counters = std::make_shared<platform::FakeCounters>();
  counters->SetValue("\\Processor(_Total)\\% Interrupt Time", 3.5);
  ProcessMonitor::Options options = MakeOptions();
  options.make_pdh_monitor = [counters] { return std::make_unique<PDHMonitor>(counters); };
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());
  auto interrupts = InCpuView(ProcessMonitor::kInterruptsPid);
  ASSERT_TRUE(interrupts);
  EXPECT_EQ(interrupts->name, "System interrupts");
  EXPECT_DOUBLE_EQ(interrupts->cpu_percent, 3.5);
  // Shown in the memory view too, with no memory; the idle process is not.
  auto memory = monitor_->GetTopMemoryProcesses(1000);
  EXPECT_TRUE(Find(memory, ProcessMonitor::kInterruptsPid));
  EXPECT_FALSE(Find(memory, 0));
}

// Only an entry without a handle other than "System interrupts" takes its
// share from the counters' process list, and there is none such here: the
// list, which reads every process's files, is not read.
TEST_F(ProcessMonitorTest, TheCountersProcessListIsReadOnlyForAnEntryItDecides) {
  auto fake = std::make_shared<platform::FakeCounters>();
  fake->SetValue("\\Processor(_Total)\\% Interrupt Time", 2.0);
  auto counters = std::make_shared<CountingCounters>(fake);
  ProcessMonitor::Options options = MakeOptions();
  options.make_pdh_monitor = [counters] { return std::make_unique<PDHMonitor>(counters); };
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());
  for (int cycle = 0; cycle < 3; ++cycle) {
    runtime_->Advance(1s);
    monitor_->Update();
  }
  EXPECT_DOUBLE_EQ(InCpuView(ProcessMonitor::kInterruptsPid)->cpu_percent, 2.0);
  EXPECT_EQ(counters->snapshots, 0);
}

TEST_F(ProcessMonitorTest, PrivateWorkingSetAndItsEstimates) {
  table_->Edit(10, [](auto& p) {
    p.memory = ProcessMemoryCounters{100 * kMiB, 50 * kMiB};
    p.private_working_set = 30 * kMiB;
  });
  table_->Add(11, "estimated", 1).memory = ProcessMemoryCounters{100 * kMiB, 90 * kMiB};
  table_->Add(12, "small private", 1).memory = ProcessMemoryCounters{100 * kMiB, 20 * kMiB};
  Start();
  auto view = monitor_->GetTopMemoryProcesses(1000);
  EXPECT_EQ(Find(view, 10)->working_set_mb, 100u);
  EXPECT_EQ(Find(view, 10)->private_mb, 50u);
  EXPECT_EQ(Find(view, 10)->private_working_set_mb, 30u);
  EXPECT_EQ(Find(view, 11)->private_working_set_mb, 78u);  // 0.78 of the working set
  EXPECT_EQ(Find(view, 12)->private_working_set_mb, 20u);  // private bytes are less
}

TEST_F(ProcessMonitorTest, CpuAndMemoryViewsRankWholeRecordsByTheirFigures) {
  // Working sets 300, 100 and 200 MiB; processor time over the next second
  // (of 4 processors) 10 %, 30 % and 20 %.
  table_->Add(21, "first", 1).memory = ProcessMemoryCounters{300 * kMiB, 0};
  table_->Add(22, "second", 1).memory = ProcessMemoryCounters{100 * kMiB, 0};
  table_->Add(23, "third", 1).memory = ProcessMemoryCounters{200 * kMiB, 0};
  table_->Edit(10, [](auto& p) { p.memory = ProcessMemoryCounters{50 * kMiB, 0}; });
  Start();
  table_->Edit(21, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond * 4 / 10, 0}; });
  table_->Edit(22, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond * 12 / 10, 0}; });
  table_->Edit(23, [](auto& p) { p.cpu_times = ProcessCpuTimes{kSecond * 8 / 10, 0}; });
  runtime_->Advance(1s);
  monitor_->Update();

  // The idle process takes what the others leave: 40 %, ahead of them all.
  const auto cpu = monitor_->GetTopCpuProcesses(4);
  ASSERT_EQ(cpu.size(), 4u);
  EXPECT_EQ(cpu[0].pid, 0u);
  EXPECT_DOUBLE_EQ(cpu[0].cpu_percent, 40.0);
  EXPECT_EQ(cpu[1].pid, 22u);
  EXPECT_EQ(cpu[2].pid, 23u);
  EXPECT_EQ(cpu[3].pid, 21u);
  EXPECT_EQ(cpu[1].name, "second");
  EXPECT_EQ(cpu[1].working_set_mb, 100u);

  const auto memory = monitor_->GetTopMemoryProcesses(1000);
  ASSERT_GE(memory.size(), 4u);
  EXPECT_EQ(memory[0].pid, 21u);
  EXPECT_EQ(memory[1].pid, 23u);
  EXPECT_EQ(memory[2].pid, 22u);
  EXPECT_EQ(memory[3].pid, 10u);
  EXPECT_EQ(memory[0].name, "first");
  EXPECT_DOUBLE_EQ(memory[0].cpu_percent, 10.0);
  EXPECT_FALSE(Find(memory, 0));
}

TEST_F(ProcessMonitorTest, AProcessWithoutMemoryIsAllZerosWithoutBeingAskedAgain) {
  auto hooked = std::make_shared<HookedTable>(table_);
  hooked->kernel_threads = {2};
  table_->Add(2, "kthreadd", 0).memory = ProcessMemoryCounters{};
  table_->Edit(1, [](auto& p) {
    p.memory = ProcessMemoryCounters{8 * kMiB, 4 * kMiB};
    p.private_working_set = 3 * kMiB;
  });
  table_->Edit(10, [](auto& p) {
    p.memory = ProcessMemoryCounters{100 * kMiB, 50 * kMiB};
    p.private_working_set = 30 * kMiB;
  });
  ProcessMonitor::Options options = MakeOptions();
  options.processes = hooked;
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());
  // One memory pass: one read each of 1 and 10, none of the kernel thread.
  EXPECT_EQ(hooked->memory_reads, 2);
  auto thread = Find(monitor_->GetTopMemoryProcesses(1000), 2);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->working_set_mb, 0u);
  EXPECT_EQ(thread->private_mb, 0u);
  EXPECT_EQ(thread->private_working_set_mb, 0u);
  EXPECT_EQ(InCpuView(10)->private_working_set_mb, 30u);
}

// Every cycle hands its GPU pass to the same thread, which ends with
// Shutdown and comes back with the next Initialize; the CPU and memory
// passes need no thread of their own.
TEST_F(ProcessMonitorTest, MeasuringPassesRunOnLastingThreadsThatShutdownEnds) {
  Start();
  const std::vector<std::string> started = runtime_->StartedThreads();
  const auto count = [](const std::vector<std::string>& names, const char* name) {
    return std::count(names.begin(), names.end(), name);
  };
  EXPECT_EQ(count(started, "proc-gpu"), 1);
  for (const char* name : {"proc-memory", "proc-cpu"}) EXPECT_EQ(count(started, name), 0) << name;
  for (int cycle = 1; cycle <= 10; ++cycle) {
    table_->Edit(10, [cycle](auto& p) { p.memory = ProcessMemoryCounters{cycle * kMiB, 0}; });
    runtime_->Advance(1500ms);
    monitor_->Update();
    ASSERT_EQ(InCpuView(10)->working_set_mb, static_cast<std::uint64_t>(cycle));
  }
  EXPECT_EQ(runtime_->StartedThreads(), started);

  monitor_->Shutdown();
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded(std::chrono::seconds(2)));
  ASSERT_TRUE(monitor_->Initialize());
  runtime_->Advance(1500ms);
  monitor_->Update();
  EXPECT_EQ(count(runtime_->StartedThreads(), "proc-gpu"), 2);
}

TEST_F(ProcessMonitorTest, GpuFiguresAndView) {
  gpu_->Set(10, 3930ull * 1'000'000'000, 1'610'612'736, 536'870'912);
  for (std::uint32_t pid = 100; pid < 112; ++pid) {
    table_->Add(pid, "app", 1);
    gpu_->Set(pid, 500'000'000, pid == 100 ? 0 : kMiB);  // 0.5 s: no duration shown
  }
  table_->Add(200, "idle gpu user", 1);
  gpu_->Set(200, 0, kMiB);
  gpu_->processes[200].clients[0].engine_busy_ns.clear();
  Start();
  auto view = monitor_->GetTopGpuProcesses(100);
  ASSERT_EQ(view.size(), 10u);
  EXPECT_EQ(view[0].pid, 10u);
  EXPECT_DOUBLE_EQ(view[0].gpu_memory_mb, 1536.0);
  EXPECT_DOUBLE_EQ(view[0].gpu_committed_mb, 2048.0);
  EXPECT_EQ(view[0].gpu_engine, "3D / 1h 5m 30s");
  EXPECT_EQ(view[0].gpu_data_source, "PDH");
  auto p101 = Find(monitor_->GetTopCpuProcesses(1000), 101);
  EXPECT_EQ(p101->gpu_engine, "3D");
  EXPECT_EQ(Find(monitor_->GetTopCpuProcesses(1000), 200)->gpu_engine, "");
  // 0 % and no memory: not in the view.
  EXPECT_FALSE(Find(monitor_->GetTopGpuProcesses(100), 100));
}

TEST_F(ProcessMonitorTest, WithoutSubMonitorsTheViewsStillFill) {
  gpu_->adapters.clear();
  table_->Edit(10, [](auto& p) { p.memory = ProcessMemoryCounters{10 * kMiB, 0}; });
  Start();
  EXPECT_TRUE(monitor_->GetTopGpuProcesses(10).empty());
  EXPECT_TRUE(monitor_->GetTopNetworkProcesses(10).empty());
  EXPECT_EQ(monitor_->GetTopMemoryProcesses(1)[0].pid, 10u);
  EXPECT_TRUE(monitor_->GetTopDiskProcesses(10).empty());

  // With no adapter to ask, the GPU pass has no thread of its own, cycle
  // after cycle, and every process keeps zero GPU figures.
  for (int cycle = 0; cycle < 3; ++cycle) {
    runtime_->Advance(1500ms);
    monitor_->Update();
  }
  const std::vector<std::string> started = runtime_->StartedThreads();
  EXPECT_EQ(std::count(started.begin(), started.end(), "proc-gpu"), 0);
  const auto process = Find(monitor_->GetTopCpuProcesses(1000), 10);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->gpu_percent, 0.0);
  EXPECT_EQ(process->gpu_memory_mb, 0.0);
  EXPECT_EQ(process->gpu_engine, "");
}

TEST_F(ProcessMonitorTest, NetworkViewOrderAndFilter) {
  for (std::uint32_t pid = 30; pid < 35; ++pid) table_->Add(pid, "net", 1);
  network_[30] = {200, 0, 0, 0, 0};
  network_[31] = {50, 50, 10, 0, 1};
  network_[32] = {50, 50, 5, 5, 2};     // same rate and total as 31, more connections
  network_[33] = {0, 0, 0, 0, 3};       // connections only
  network_[34] = {0, 0, 0, 0, 0};       // nothing: left out
  Start();
  auto view = monitor_->GetTopNetworkProcesses(100);
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view[0].pid, 30u);
  EXPECT_EQ(view[1].pid, 32u);
  EXPECT_EQ(view[2].pid, 31u);
  EXPECT_EQ(view[3].pid, 33u);
  EXPECT_DOUBLE_EQ(view[1].net_bytes_per_sec, 100.0);
  EXPECT_EQ(view[1].connections, 2u);
}

TEST_F(ProcessMonitorTest, LimitsAndStateOfTheViews) {
  table_->Add(40, "robot.exe", 1);
  Start();
  const std::size_t all = monitor_->GetTopCpuProcesses(1000).size();
  EXPECT_EQ(all, 5u);  // idle, interrupts, init, editor, robot.exe
  EXPECT_TRUE(monitor_->GetTopCpuProcesses(0).empty());
  EXPECT_EQ(monitor_->GetTopCpuProcesses(2).size(), 2u);
  for (const ProcessInfo& info : monitor_->GetTopCpuProcesses(1000)) EXPECT_EQ(info.state, info.security_status);
  EXPECT_EQ(InCpuView(40)->security_status, "CHECKING");
  EXPECT_EQ(InCpuView(10)->parent_name, "init");
  EXPECT_EQ(InCpuView(1)->parent_name, "");
}

TEST_F(ProcessMonitorTest, RefreshFollowsEndedAndReusedProcesses) {
  table_->Add(50, "child", 60);
  Start();
  EXPECT_EQ(InCpuView(50)->parent_name, "Unknown");
  table_->Remove(10);
  // Linux hands a freed pid to the next process at once: pid 50 is now another program.
  table_->Add(50, "reborn", 1, 999);
  table_->Add(51, "no times", 1).cpu_times.reset();
  runtime_->Advance(2s);
  monitor_->Update();
  EXPECT_FALSE(InCpuView(10));
  EXPECT_EQ(InCpuView(50)->name, "reborn");
  EXPECT_FALSE(InCpuView(51));  // its times could not be read: tried again later
  table_->Edit(51, [](auto& p) { p.cpu_times = ProcessCpuTimes{}; });
  runtime_->Advance(2s);
  monitor_->Update();
  EXPECT_TRUE(InCpuView(51));
}

// exec keeps the pid and the start time but runs another program: the
// entry must take the new program's name and path, and its verdict follows.
TEST_F(ProcessMonitorTest, AProcessThatExecsIsNamedAndJudgedAfterTheNewProgram) {
  Start();
  ASSERT_TRUE(InCpuView(10));
  EXPECT_EQ(InCpuView(10)->name, "editor");
  EXPECT_EQ(InCpuView(10)->security_status, "SAFE");
  table_->Edit(10, [](auto& p) {
    p.listing.name = "dropper";
    p.image_path = "/tmp/dropper";
  });
  runtime_->Advance(2s);
  monitor_->Update();
  const auto info = InCpuView(10);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "dropper");
  EXPECT_EQ(info->path, "/tmp/dropper");
  EXPECT_EQ(info->security_status, "CHECKING");
  EXPECT_EQ(info->security_reason, "Running from temporary folder - commonly used by malware");
}

// Processes without a path are judged by their name alone; the verdict of a
// name must follow the name, also when two processes swap theirs, and a
// safe name must not carry another's reason.
TEST_F(ProcessMonitorTest, ProcessesWithoutAPathAreJudgedByTheNameTheyHaveNow) {
  table_->Add(40, "robot.exe", 1);
  table_->Add(41, "kworker/0:1", 2);
  Start();
  const std::string keyword = "Process name contains suspicious keyword: bot.exe";
  EXPECT_EQ(InCpuView(40)->security_status, "CHECKING");
  EXPECT_EQ(InCpuView(40)->security_reason, keyword);
  EXPECT_EQ(InCpuView(41)->security_status, "SAFE");
  EXPECT_EQ(InCpuView(41)->security_reason, "");

  table_->Edit(40, [](auto& p) { p.listing.name = "kworker/0:1"; });
  table_->Edit(41, [](auto& p) { p.listing.name = "robot.exe"; });
  for (int listing = 0; listing < 2; ++listing) {
    runtime_->Advance(2s);
    monitor_->Update();
    EXPECT_EQ(InCpuView(40)->security_status, "SAFE") << listing;
    EXPECT_EQ(InCpuView(40)->security_reason, "") << listing;
    EXPECT_EQ(InCpuView(41)->security_status, "CHECKING") << listing;
    EXPECT_EQ(InCpuView(41)->security_reason, keyword) << listing;
  }
}

// A stop during a scan ends it at the next process: the views stay those
// of the last whole cycle, later updates read nothing while the stop holds,
// and the next cycle after it is lifted sees every process.
TEST_F(ProcessMonitorTest, AStopEndsAScanInProgressAtTheNextProcess) {
  auto hooked = std::make_shared<HookedTable>(table_);
  ProcessMonitor::Options options = MakeOptions();
  options.processes = hooked;
  monitor_ = std::make_unique<ProcessMonitor>(options);
  ASSERT_TRUE(monitor_->Initialize());
  for (std::uint32_t pid = 100; pid < 200; ++pid) table_->Add(pid, "worker", 1);
  int reads = 0;
  hooked->on_cpu_times = [&](const platform::ProcessIdentity&, std::optional<ProcessCpuTimes>&) {
    if (++reads == 5) monitor_->SetStopRequested(true);
  };

  runtime_->Advance(2s);
  monitor_->Update();
  EXPECT_EQ(reads, 5);
  EXPECT_TRUE(InCpuView(10));
  EXPECT_FALSE(InCpuView(100));

  runtime_->Advance(2s);
  monitor_->Update();
  EXPECT_EQ(reads, 5);

  monitor_->SetStopRequested(false);
  runtime_->Advance(2s);
  monitor_->Update();
  for (std::uint32_t pid = 100; pid < 200; ++pid) EXPECT_TRUE(InCpuView(pid)) << pid;
}

// The first scan runs inside Initialize, while the service starts: the
// service's stop, given to the monitor when it is made, ends that scan at its
// next process, and no later update scans again.
TEST_F(ProcessMonitorTest, TheServicesStopEndsTheFirstScanOfInitialize) {
  for (std::uint32_t pid = 100; pid < 200; ++pid) table_->Add(pid, "worker", 1);
  auto hooked = std::make_shared<HookedTable>(table_);
  const platform::StopSignal service_stop;
  ProcessMonitor::Options options = MakeOptions();
  options.processes = hooked;
  options.stop = service_stop;
  int reads = 0;
  hooked->on_cpu_times = [&](const platform::ProcessIdentity&, std::optional<ProcessCpuTimes>&) {
    if (++reads == 5) service_stop.Request();
  };
  monitor_ = std::make_unique<ProcessMonitor>(options);

  EXPECT_TRUE(monitor_->Initialize());
  EXPECT_EQ(reads, 5);
  EXPECT_TRUE(monitor_->GetTopCpuProcesses(1000).empty());

  runtime_->Advance(2s);
  monitor_->Update();
  EXPECT_EQ(reads, 5);
  EXPECT_TRUE(monitor_->GetTopCpuProcesses(1000).empty());
}

TEST_F(ProcessMonitorTest, FailedSnapshotKeepsTheTable) {
  SensorsLog log;
  Start();
  table_->FailSnapshots(true);
  table_->Remove(10);
  runtime_->Advance(2s);
  monitor_->Update();
  EXPECT_TRUE(InCpuView(10));
  EXPECT_EQ(log.Count("[ProcessMonitor::RefreshProcessList] Failed to create process snapshot"), 1);
}

TEST_F(ProcessMonitorTest, ServiceHostsAreNamedAfterTheirServices) {
  auto host = [&](std::uint32_t pid, const char* image) { table_->Add(pid, "svchost.exe", 1).image_path = image; };
  host(60, "C:\\Windows\\System32\\svchost.exe");
  host(61, "C:\\Windows\\SYSTEM32\\svchost.exe");
  host(62, "C:\\Temp\\svchost.exe");
  host(63, "C:\\Windows\\System32\\svchost.exe");
  host(64, "C:\\Windows\\System32\\svchost.exe");
  const std::string host_binary = "C:\\Windows\\system32\\svchost.exe -k netsvcs";
  services_->hosts[60] = {{"a", host_binary, "C:\\a.dll"}, {"b", host_binary, ""}, {"c", "C:\\c.exe", ""},
                          {"d", host_binary, "C:\\d.dll"}, {"e", std::nullopt, "C:\\e.dll"}};
  services_->hosts[61] = {{"a", host_binary, ""}, {"b", host_binary, ""}, {"c", host_binary, ""}};
  services_->hosts[62] = {{"x", host_binary, "C:\\x.dll"}};
  Start();
  EXPECT_EQ(InCpuView(60)->name, "svchost.exe (a, b, c +2 more)");
  EXPECT_EQ(InCpuView(60)->path, "a: C:\\a.dll\nc: C:\\c.exe\nd: C:\\d.dll");
  EXPECT_EQ(InCpuView(61)->name, "svchost.exe (a, b, c)");
  EXPECT_EQ(InCpuView(61)->path,
            "Services: a, b, c\n(Unable to retrieve service paths - may require admin rights)");
  EXPECT_EQ(InCpuView(62)->name, "?????? SUSPICIOUS: svchost.exe (x)");
  EXPECT_EQ(InCpuView(63)->name, "svchost.exe");
  EXPECT_EQ(InCpuView(63)->path, "svchost.exe (Unable to enumerate services - requires admin rights)");
}

TEST(ProcessMonitorTextTest, GpuDurations) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{3930, "1h 5m 30s"}, {3605, "1h 5s"}, {3600, "1h"}, {59, "59s"}, {61, "1m 1s"}, {120, "2m"}, {0, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(ProcessMonitor::FormatGpuDuration(c.seconds), c.text) << c.seconds;
}

TEST(ProcessMonitorTextTest, SuspiciousServiceHostPaths) {
  struct Case {
    const char* path;
    bool suspicious;
  } cases[] = {{"", false},
               {"C:\\Windows\\System32\\svchost.exe", false},
               {"c:\\windows\\SysWOW64\\SVCHOST.EXE", false},
               {"C:\\Temp\\svchost.exe", true},
               {"svchost.exe", true},
               {"/usr/bin/svchost.exe", false},
               {"/home/x/svchost.exe", true}};
  for (const Case& c : cases) EXPECT_EQ(ProcessMonitor::IsSuspiciousSvchostPath(c.path), c.suspicious) << c.path;
}

}  // namespace
}  // namespace brenmoor::hardware
