/*
 * Checks how PDHMonitor turns named performance counters and a process list into records with
 * converted units. Most tests script a FakeCounters source; the last one reads copied proc and sys
 * files through ProcCounters with a clock it moves itself. For counters the order is Initialize,
 * then Collect for fresh values, then the getters, which return what the last good collection
 * left. Process snapshots need no Initialize and read the list when called.
 */
#include "Core/hardware-monitoring/pdh/pdh_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/counters/fake_counters.h"
#include "Platform/counters/proc_counters.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using platform::FakeCounters;
using platform::ProcessEntry;

constexpr double kMb = 1048576.0;

// Sets 19 counters, eleven for memory and eight for the system. Values within each group differ,
// so a getter that swaps two fields fails. Byte counts are written as multiples of kMb to give
// exact results in MB.
std::shared_ptr<FakeCounters> MachineWithAllCounters() {
  auto counters = std::make_shared<FakeCounters>();
  counters->SetValue("\\Memory\\Page Faults/sec", 1500.5);
  counters->SetValue("\\Memory\\Cache Faults/sec", 12.0);
  counters->SetValue("\\Memory\\Page Reads/sec", 3.0);
  counters->SetValue("\\Memory\\Page Writes/sec", 4.0);
  counters->SetValue("\\Memory\\Standby Cache Core Bytes", 3000.0 * kMb);
  counters->SetValue("\\Memory\\Modified Page List Bytes", 100.5 * kMb);
  counters->SetValue("\\Memory\\Available MBytes", 8000.0);
  counters->SetValue("\\Memory\\Committed Bytes", 8589934592.0);
  counters->SetValue("\\Memory\\Commit Limit", 32000.0 * kMb);
  counters->SetValue("\\Memory\\Pool Paged Bytes", 256.0 * kMb);
  counters->SetValue("\\Memory\\Pool Nonpaged Bytes", 128.0 * kMb);
  counters->SetValue("\\Process(_Total)\\Handle Count", 123456.9);
  counters->SetValue("\\Process(_Total)\\Thread Count", 2048.0);
  counters->SetValue("\\System\\Context Switches/sec", 2000.0);
  counters->SetValue("\\System\\System Calls/sec", 50000.0);
  counters->SetValue("\\Processor(_Total)\\% Interrupt Time", 1.5);
  counters->SetValue("\\Processor(_Total)\\% DPC Time", 0.5);
  counters->SetValue("\\Processor(_Total)\\% Privileged Time", 7.25);
  counters->SetValue("\\Processor(_Total)\\% Idle Time", 61.5);
  return counters;
}

TEST(PDHMonitorTest, InitializeAddsEveryCounterAndPrimesTheQuery) {
  auto counters = MachineWithAllCounters();
  PDHMonitor monitor(counters);
  ASSERT_TRUE(monitor.Initialize());
  EXPECT_EQ(counters->added_paths().size(), 19u);
  // The single pause of 100 ms belongs to the priming: a rate needs two samples with time between
  // them.
  EXPECT_EQ(counters->pauses(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  // The getters read the priming collections without a Collect of their own.
  EXPECT_DOUBLE_EQ(monitor.GetMemoryCounters().available_mb, 8000.0);
}

TEST(PDHMonitorTest, CountersBecomeRecordFields) {
  PDHMonitor monitor(MachineWithAllCounters());
  ASSERT_TRUE(monitor.Initialize());

  PdhMemoryCounters m = monitor.GetMemoryCounters();
  EXPECT_DOUBLE_EQ(m.page_faults_per_sec, 1500.5);
  EXPECT_DOUBLE_EQ(m.cache_faults_per_sec, 12.0);
  EXPECT_DOUBLE_EQ(m.page_reads_per_sec, 3.0);
  EXPECT_DOUBLE_EQ(m.page_writes_per_sec, 4.0);
  EXPECT_DOUBLE_EQ(m.standby_cache_mb, 3000.0);
  EXPECT_DOUBLE_EQ(m.modified_list_mb, 100.5);
  EXPECT_DOUBLE_EQ(m.available_mb, 8000.0);  // already MB
  // 8589934592 bytes divided by 1048576 is 8192 MB.
  EXPECT_DOUBLE_EQ(m.committed_mb, 8192.0);
  EXPECT_DOUBLE_EQ(m.commit_limit_mb, 32000.0);
  EXPECT_DOUBLE_EQ(m.paged_pool_mb, 256.0);
  EXPECT_DOUBLE_EQ(m.nonpaged_pool_mb, 128.0);

  PdhSystemCounters s = monitor.GetSystemCounters();
  EXPECT_EQ(s.handle_count, 123456);  // truncated
  EXPECT_EQ(s.thread_count, 2048);
  EXPECT_DOUBLE_EQ(s.context_switches_per_sec, 2000.0);
  EXPECT_DOUBLE_EQ(s.system_calls_per_sec, 50000.0);
  EXPECT_DOUBLE_EQ(s.interrupt_time_percent, 1.5);
  EXPECT_DOUBLE_EQ(s.idle_time_percent, 61.5);
  EXPECT_DOUBLE_EQ(s.dpc_time_percent, 0.5);
  EXPECT_DOUBLE_EQ(s.privileged_time_percent, 7.25);
}

TEST(PDHMonitorTest, CountsOutsideThe32BitRangeStopAtItsEnds) {
  auto counters = MachineWithAllCounters();
  // 1e12 is far above 2147483647. Converting such a double straight to a 32-bit integer is
  // undefined in C++, so the value has to be limited first.
  counters->SetValue("\\Process(_Total)\\Handle Count", 1e12);
  PDHMonitor monitor(counters);
  ASSERT_TRUE(monitor.Initialize());
  EXPECT_EQ(monitor.GetSystemCounters().handle_count, INT32_MAX);
}

TEST(PDHMonitorTest, WithoutAQueryEverythingReadsZero) {
  auto counters = MachineWithAllCounters();
  counters->set_open_fails(true);
  PDHMonitor monitor(counters);
  // After a failed open the object stays usable: Collect reports failure and the getters return
  // zeros.
  EXPECT_FALSE(monitor.Initialize());
  EXPECT_FALSE(monitor.Collect());
  PdhMemoryCounters m = monitor.GetMemoryCounters();
  for (double value : {m.page_faults_per_sec, m.cache_faults_per_sec, m.page_reads_per_sec,
                       m.page_writes_per_sec, m.standby_cache_mb, m.modified_list_mb, m.available_mb,
                       m.committed_mb, m.commit_limit_mb, m.paged_pool_mb, m.nonpaged_pool_mb}) {
    EXPECT_EQ(value, 0.0);
  }
  EXPECT_EQ(monitor.GetSystemCounters().handle_count, 0);
}

TEST(PDHMonitorTest, CounterTheMachineLacksReadsZeroAndTheOthersStill) {
  auto counters = MachineWithAllCounters();
  counters->ClearValue("\\System\\System Calls/sec");  // known, but no value
  PDHMonitor monitor(counters);
  // A counter without a value does not make Initialize fail; just its own field reads zero.
  ASSERT_TRUE(monitor.Initialize());
  EXPECT_EQ(monitor.GetSystemCounters().system_calls_per_sec, 0.0);
  EXPECT_DOUBLE_EQ(monitor.GetSystemCounters().context_switches_per_sec, 2000.0);
}

TEST(PDHMonitorTest, FailedCollectionKeepsTheLastValues) {
  auto counters = MachineWithAllCounters();
  PDHMonitor monitor(counters);
  ASSERT_TRUE(monitor.Initialize());
  // The new value is set before the failing collection, so the 8000 read afterwards proves that
  // the old sample was kept. The 100 appears once a collection succeeds.
  counters->SetValue("\\Memory\\Available MBytes", 100.0);
  counters->set_collect_fails(true);
  EXPECT_FALSE(monitor.Collect());
  EXPECT_DOUBLE_EQ(monitor.GetMemoryCounters().available_mb, 8000.0);
  counters->set_collect_fails(false);
  EXPECT_TRUE(monitor.Collect());
  EXPECT_DOUBLE_EQ(monitor.GetMemoryCounters().available_mb, 100.0);
}

TEST(PDHMonitorTest, CollectAfterCloseFails) {
  PDHMonitor monitor(MachineWithAllCounters());
  ASSERT_TRUE(monitor.Initialize());
  // This success shows that the failure below comes from Close.
  EXPECT_TRUE(monitor.Collect());
  monitor.Close();
  EXPECT_FALSE(monitor.Collect());
}

std::vector<ProcessEntry> ManyProcesses(int count) {
  std::vector<ProcessEntry> processes;
  for (int i = 0; i < count; ++i) {
    ProcessEntry p;
    // The pid follows the list position, which lets a test recognise the original order.
    p.pid = 100 + i;
    p.name = "proc" + std::to_string(i);
    // Working sets in a scrambled order, some equal.
    p.working_set_bytes = static_cast<std::uint64_t>((i * 37) % 101) * 1048576;
    // The sizes repeat after 101 entries: processes 1 and 102 both get 37 MB. With 200 processes
    // this gives many ties for the sort to handle.
    processes.push_back(p);
  }
  return processes;
}

// A limit of 0 gives no rows, a negative one gives the whole list, and one above the list size
// gives what there is. Keys without an ordering of their own, here "name" and "Memory", leave the
// list order alone before the cut: sorted names would put proc10 ahead of proc2.
TEST(PDHMonitorTest, SnapshotSortsAndCuts) {
  struct Case {
    int max_count;
    const char* sort_by;
    size_t expected_size;
    // False means just that the list order is not checked, as for "cpu", where the test looks at
    // the row count alone.
    bool keeps_order;
  } cases[] = {
      {50, "memory", 50, false},
      {0, "memory", 0, true},
      {500, "name", 200, true},
      {-1, "memory", 200, false},
      {50, "cpu", 50, false},
      {10, "Memory", 10, true},  // keys are exact
  };
  auto counters = std::make_shared<FakeCounters>();
  const auto processes = ManyProcesses(200);
  counters->set_processes(processes);
  PDHMonitor monitor(counters);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_count) + " " + c.sort_by);
    auto samples = monitor.GetProcessSnapshot(c.max_count, c.sort_by);
    ASSERT_EQ(samples.size(), c.expected_size);
    if (c.keeps_order) {
      for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].pid, processes[i].pid);
    }
    // The std::string compares the text, not the pointers. The empty check keeps the case with
    // limit 0 away from back(), which is undefined on an empty vector.
    if (std::string(c.sort_by) == "memory" && !samples.empty()) {
      // Every sample kept is at least as large as every process left out.
      double smallest_kept = samples.back().working_set_mb;
      EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end(),
                                 [](const auto& a, const auto& b) { return a.working_set_mb > b.working_set_mb; }));
      // Sizes equal to the smallest kept one are not counted, so either of two tied processes may
      // be the one cut.
      size_t larger = std::count_if(processes.begin(), processes.end(), [&](const ProcessEntry& p) {
        return static_cast<double>(p.working_set_bytes) / 1048576 > smallest_kept;
      });
      EXPECT_LE(larger, samples.size());
    }
    // The snapshot reports no CPU use, even when "cpu" is the sort key.
    for (const auto& sample : samples) EXPECT_EQ(sample.cpu_percent, 0.0);
  }
}

TEST(PDHMonitorTest, SnapshotCarriesWhatTheProcessListGives) {
  auto counters = std::make_shared<FakeCounters>();
  ProcessEntry kernel;  // cannot be opened: only pid, name, threads
  kernel.pid = 2;
  kernel.name = "kthreadd";
  kernel.thread_count = 1;
  ProcessEntry web;
  web.pid = 42;
  web.name = "web";
  web.image_path = "/usr/bin/web";
  web.thread_count = 7;
  web.working_set_bytes = 512 * 1048576ull;
  web.private_bytes = 256 * 1048576ull;
  web.handle_count = 33;
  web.uptime_seconds = 5000000000ull;  // more than 32 bits hold
  counters->set_processes(std::vector<ProcessEntry>{kernel, web});
  PDHMonitor monitor(counters);

  // No limit and an empty key keep all rows in list order, so the kernel thread is row 0 and web
  // is row 1.
  auto samples = monitor.GetProcessSnapshot(-1, "");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].pid, 2u);
  // Details the process list could not give arrive as an empty path and zeros; the row itself is
  // not dropped.
  EXPECT_EQ(samples[0].path, "");
  EXPECT_EQ(samples[0].working_set_mb, 0.0);
  EXPECT_EQ(samples[0].uptime_seconds, 0u);
  EXPECT_EQ(samples[1].name, "web");
  EXPECT_EQ(samples[1].path, "/usr/bin/web");
  EXPECT_EQ(samples[1].thread_count, 7u);
  EXPECT_DOUBLE_EQ(samples[1].working_set_mb, 512.0);
  // The pagefile figure is taken from private_bytes, not from the working set.
  EXPECT_DOUBLE_EQ(samples[1].pagefile_mb, 256.0);
  EXPECT_EQ(samples[1].handle_count, 33u);
  // 5000000000 stops at the largest 32-bit value, 4294967295. Plain truncation would wrap it to
  // 705032704, a much shorter but believable uptime.
  EXPECT_EQ(samples[1].uptime_seconds, UINT32_MAX);

  // A list that cannot be read differs from an empty one at the source, yet the caller gets an
  // empty snapshot in both cases.
  counters->set_processes(std::nullopt);  // the list cannot be read
  EXPECT_TRUE(monitor.GetProcessSnapshot(50, "cpu").empty());
}

// The whole path on a machine tree: the priming pause advances the clock,
// and a later collection reports the rates over the time since.
TEST(PDHMonitorTest, ReadsTheMachineFromProcFiles) {
  const fs::path fixtures = brenmoor::testing::TestDataFolder() / "counters";
  brenmoor::testing::TempFolder tree;
  fs::copy(fixtures / "smt8", tree.path(), fs::copy_options::recursive);
  // Waits return at once, so the priming pause costs no real time. The same runtime goes to
  // ProcCounters, which is why Advance below changes the time its rates are taken over.
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  auto counters = std::make_shared<platform::ProcCounters>(platform::ProcCounters::Options{
      .proc_root = tree.path() / "proc", .sys_root = tree.path() / "sys", .runtime = runtime});
  PDHMonitor monitor(counters);
  ASSERT_TRUE(monitor.Initialize());

  // Lays the later state over the files already read by Initialize. Without overwrite_existing the
  // copy would fail on the first file that is already there.
  fs::copy(fixtures / "smt8-later", tree.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Rates divide by this time: over two seconds, 4000 context switches make 2000 per second and
  // 6000 page faults make 3000.
  runtime->Advance(std::chrono::seconds(2));  // after the last priming sample
  ASSERT_TRUE(monitor.Collect());

  PdhSystemCounters s = monitor.GetSystemCounters();
  EXPECT_EQ(s.handle_count, 4321);
  EXPECT_EQ(s.thread_count, 1234);
  EXPECT_DOUBLE_EQ(s.context_switches_per_sec, 2000.0);
  EXPECT_EQ(s.system_calls_per_sec, 0.0);  // Linux has no such count
  // Shares of the same 1600 ticks: 16 ticks are 1 percent, 32 are 2 percent and 68 are 4.25
  // percent.
  EXPECT_DOUBLE_EQ(s.interrupt_time_percent, 1.0);
  EXPECT_DOUBLE_EQ(s.dpc_time_percent, 2.0);
  EXPECT_DOUBLE_EQ(s.privileged_time_percent, 4.25);
  // Idle 952 and iowait 30 of the 1600 ticks between the two stat lines.
  EXPECT_DOUBLE_EQ(s.idle_time_percent, 61.375);

  PdhMemoryCounters m = monitor.GetMemoryCounters();
  EXPECT_DOUBLE_EQ(m.page_faults_per_sec, 3000.0);
  EXPECT_DOUBLE_EQ(m.available_mb, 8000.0);
  EXPECT_DOUBLE_EQ(m.committed_mb, 8192.0);
  // Just the sum is checked, which leaves open how the 2900 MB divide between the two lists.
  EXPECT_DOUBLE_EQ(m.standby_cache_mb + m.modified_list_mb, 2900.0);
}

}  // namespace
}  // namespace brenmoor::hardware
