#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/counters/fake_counters.h"
#include "Platform/counters/proc_counters.h"
#include "Platform/proc_text/collection_files.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::TestDataFolder;

fs::path Fixture(const std::string& name) { return TestDataFolder() / "counters" / name; }

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A copy of the 8-thread machine whose files a test can move on to the
// later sample, with a clock that moves only when the test moves it.
class SmtMachine : public ::testing::Test {
 protected:
  void SetUp() override { CopyTree(Fixture("smt8"), tree_.path()); }

  ProcCounters Counters() {
    return ProcCounters({.proc_root = tree_.path() / "proc", .sys_root = tree_.path() / "sys", .runtime = runtime_});
  }

  // The machine two seconds later.
  void MoveToLaterSample() {
    CopyTree(Fixture("smt8-later"), tree_.path());
    runtime_->Advance(std::chrono::seconds(2));
  }

  brenmoor::testing::TempFolder tree_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
};

struct Expectation {
  const char* path;
  double value;
  bool rate;  // needs two samples
};

// The later sample differs from the first by known amounts over 2 s (see
// the fixture's stat, vmstat and diskstats).
const Expectation kExpectations[] = {
    {"\\Processor(_Total)\\% Processor Time", 38.625, true},
    {"\\Processor(_Total)\\% User Time", 34.375, true},
    {"\\Processor(_Total)\\% Privileged Time", 4.25, true},
    {"\\Processor(_Total)\\% Interrupt Time", 1.0, true},
    {"\\Processor(_Total)\\% DPC Time", 2.0, true},
    {"\\Processor(_Total)\\% Idle Time", 61.375, true},
    {"\\Processor(0)\\% Processor Time", 60.0, true},
    {"\\Processor(2)\\% Processor Time", 10.0, true},  // iowait counts as idle
    {"\\Processor(6)\\% Processor Time", 100.0, true},
    {"\\Processor(7)\\% Processor Time", 24.0, true},
    {"\\processor(4)\\% processor time", 0.0, true},  // letter case does not matter
    {"\\System\\Context Switches/sec", 2000.0, true},
    {"\\Memory\\Page Faults/sec", 3000.0, true},
    {"\\Memory\\Page Reads/sec", 20.0, true},
    {"\\Memory\\Page Writes/sec", 5.0, true},
    // Only sda counts: its partition and the loop device are not disks.
    {"\\PhysicalDisk(_Total)\\Disk Reads/sec", 50.0, true},
    {"\\PhysicalDisk(_Total)\\Disk Writes/sec", 20.0, true},
    {"\\PhysicalDisk(_Total)\\Disk Read Bytes/sec", 1048576.0, true},
    {"\\PhysicalDisk(_Total)\\Disk Write Bytes/sec", 524288.0, true},
    {"\\Memory\\Available MBytes", 8000.0, false},  // 8000.5 MB, whole MB only
    {"\\Memory\\Committed Bytes", 8589934592.0, false},
    {"\\Memory\\Commit Limit", 18924699648.0, false},  // memory plus swap
    {"\\Memory\\Standby Cache Core Bytes", 2918400.0 * 1024, false},
    {"\\Memory\\Modified Page List Bytes", 51200.0 * 1024, false},
    {"\\Memory\\Pool Paged Bytes", 268435456.0, false},
    {"\\Memory\\Pool Nonpaged Bytes", 134217728.0, false},
    {"\\Process(_Total)\\Handle Count", 4321.0, false},
    {"\\Process(_Total)\\Thread Count", 1234.0, false},
    {"\\System\\System Up Time", 10000.5, false},
    {"\\Processor Information(0,1)\\Processor Frequency", 3700.0, false},
};

TEST_F(SmtMachine, RateCountersReportTheIntervalBetweenTwoCollections) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  ASSERT_NE(query, nullptr);
  std::vector<CounterHandle> handles;
  for (const Expectation& e : kExpectations) {
    handles.push_back(query->AddCounter(e.path));
    ASSERT_TRUE(handles.back()) << e.path;
  }

  ASSERT_TRUE(query->Collect());
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(kExpectations[i].path);
    if (kExpectations[i].rate) {
      EXPECT_EQ(query->ReadValue(handles[i]), std::nullopt);
    } else {
      EXPECT_DOUBLE_EQ(query->ReadValue(handles[i]).value_or(-1), kExpectations[i].value);
    }
  }

  MoveToLaterSample();
  ASSERT_TRUE(query->Collect());
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(kExpectations[i].path);
    EXPECT_DOUBLE_EQ(query->ReadValue(handles[i]).value_or(-1), kExpectations[i].value);
  }
}

// A query of machine-wide counters alone samples the total line alone; a
// processor's counter added later must still find its processor's line.
TEST_F(SmtMachine, ProcessorCounterAddedAfterMachineWideSamplesGetsItsProcessor) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  const CounterHandle total = query->AddCounter("\\Processor(_Total)\\% Processor Time");
  ASSERT_TRUE(query->Collect());

  const CounterHandle first = query->AddCounter("\\Processor(0)\\% Processor Time");
  ASSERT_TRUE(first);
  runtime_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(query->Collect());
  MoveToLaterSample();
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(first).value_or(-1), 60.0);
  EXPECT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 38.625);
}

TEST_F(SmtMachine, CollectionWithoutNewTicksKeepsTheLastProcessorTime) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  CounterHandle total = query->AddCounter("\\Processor(_Total)\\% Processor Time");
  CounterHandle switches = query->AddCounter("\\System\\Context Switches/sec");
  query->Collect();
  MoveToLaterSample();
  query->Collect();

  // A second later nothing has changed in the files: no tick passed (a
  // collection within 10 ms of the last), which must not read as 0 % busy.
  runtime_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 38.625);
  EXPECT_DOUBLE_EQ(query->ReadValue(switches).value_or(-1), 0.0);

  // Two collections at the same instant keep the last rate.
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(switches).value_or(-1), 0.0);
}

TEST_F(SmtMachine, FailedCollectionKeepsTheLastValues) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  CounterHandle total = query->AddCounter("\\Processor(_Total)\\% Processor Time");
  CounterHandle available = query->AddCounter("\\Memory\\Available MBytes");
  query->Collect();
  MoveToLaterSample();
  query->Collect();

  fs::remove(tree_.path() / "proc" / "stat");
  EXPECT_FALSE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 38.625);
  EXPECT_DOUBLE_EQ(query->ReadValue(available).value_or(-1), 8000.0);
}

TEST_F(SmtMachine, CountThatRestartsGivesNoRateInsteadOfANegativeOne) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  CounterHandle faults = query->AddCounter("\\Memory\\Page Faults/sec");
  MoveToLaterSample();
  query->Collect();
  CopyTree(Fixture("smt8"), tree_.path());  // pgfault goes back down
  runtime_->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(query->Collect());
  EXPECT_EQ(query->ReadValue(faults), std::nullopt);
}

TEST_F(SmtMachine, MissingSourceReadsNothingWhileOthersGoOn) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  CounterHandle available = query->AddCounter("\\Memory\\Available MBytes");
  CounterHandle handles = query->AddCounter("\\Process(_Total)\\Handle Count");
  fs::remove(tree_.path() / "proc" / "meminfo");
  ASSERT_TRUE(query->Collect());
  EXPECT_EQ(query->ReadValue(available), std::nullopt);
  EXPECT_DOUBLE_EQ(query->ReadValue(handles).value_or(-1), 4321.0);
}

TEST_F(SmtMachine, PathsThisMachineCannotSupplyGetTheEmptyHandle) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  for (const char* path : {
           "\\System\\System Calls/sec",                          // no such count on Linux
           "\\Memory\\Cache Faults/sec",                          // idem
           "\\Processor(8)\\% Processor Time",                    // processors are 0..7
           "\\Processor(x)\\% Processor Time",
           "\\Processor Information(0,9)\\Processor Frequency",
           "\\Processor Information(1,0)\\Processor Frequency",  // one group only
           "\\Memory(_Total)\\Available MBytes",                 // Memory has no instances
           "\\Memory",
           "Memory\\Available MBytes",
           "",
       }) {
    EXPECT_FALSE(query->AddCounter(path)) << path;
  }
  EXPECT_FALSE(query->ReadValue(CounterHandle{}).has_value());
  EXPECT_FALSE(query->ReadValue(CounterHandle{99}).has_value());
}

// What the hardware monitor does each telemetry cycle: the processor query
// and the memory query collect, and the processor record asks for the
// layout, all inside one collection.
TEST_F(SmtMachine, QueriesOfOneCollectionReadEachFileOnceAndTheTopologyNever) {
  // Processor 4 without its cpufreq clock: its clock comes from cpuinfo.
  fs::remove(tree_.path() / "sys/devices/system/cpu/cpu4/cpufreq/scaling_cur_freq");
  ProcCounters counters = Counters();
  auto processor = counters.OpenQuery();
  auto memory = counters.OpenQuery();
  const CounterHandle total = processor->AddCounter("\\Processor(_Total)\\% Processor Time");
  const CounterHandle clock = processor->AddCounter("\\Processor Information(0,4)\\Processor Frequency");
  const CounterHandle switches = memory->AddCounter("\\System\\Context Switches/sec");
  const CounterHandle available = memory->AddCounter("\\Memory\\Available MBytes");
  const CounterHandle faults = memory->AddCounter("\\Memory\\Page Faults/sec");
  counters.ReadProcessorLayout();

  brenmoor::testing::ReadCounter reads;
  const fs::path proc = tree_.path() / "proc";
  constexpr int kCycles = 5;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (cycle == kCycles - 1) MoveToLaterSample();
    proc_text::CollectionScope scope(std::make_shared<proc_text::CollectionFiles>());
    ASSERT_TRUE(processor->Collect());
    ASSERT_TRUE(memory->Collect());
    EXPECT_EQ(counters.ReadProcessorLayout().core_first_processors, (std::vector<int>{0, 1, 2, 3}));
  }
  for (const char* file : {"stat", "meminfo", "vmstat"}) {
    EXPECT_EQ(reads.Count(proc / file), kCycles) << file;
  }
  // The clock the counter was added with still serves: see below.
  EXPECT_EQ(reads.Count(proc / "cpuinfo"), 0);
  EXPECT_EQ(reads.CountEndingWith("/topology/core_id"), 0);
  EXPECT_EQ(reads.CountEndingWith("/topology/physical_package_id"), 0);
  EXPECT_EQ(reads.Count(tree_.path() / "sys/devices/system/cpu/online"), 0);

  // The figures are those of queries that read the files themselves.
  EXPECT_DOUBLE_EQ(processor->ReadValue(total).value_or(-1), 38.625);
  EXPECT_DOUBLE_EQ(processor->ReadValue(clock).value_or(-1), 999.0);
  EXPECT_DOUBLE_EQ(memory->ReadValue(switches).value_or(-1), 2000.0);
  EXPECT_DOUBLE_EQ(memory->ReadValue(available).value_or(-1), 8000.0);
  EXPECT_DOUBLE_EQ(memory->ReadValue(faults).value_or(-1), 3000.0);
}

TEST_F(SmtMachine, QueryCollectedAgainWithinOneCollectionKeepsItsRates) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  const CounterHandle switches = query->AddCounter("\\System\\Context Switches/sec");
  const CounterHandle total = query->AddCounter("\\Processor(_Total)\\% Processor Time");
  {
    proc_text::CollectionScope first(std::make_shared<proc_text::CollectionFiles>());
    ASSERT_TRUE(query->Collect());
  }
  MoveToLaterSample();
  proc_text::CollectionScope second(std::make_shared<proc_text::CollectionFiles>());
  ASSERT_TRUE(query->Collect());
  // Another record of the same cycle, a moment later: the same sample, which
  // must not read as no context switches at all.
  runtime_->Advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(switches).value_or(-1), 2000.0);
  EXPECT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 38.625);
}

TEST_F(SmtMachine, CollectionTextOlderThanARequestsReadKeepsTheNewerValues) {
  ProcCounters counters = Counters();
  auto query = counters.OpenQuery();
  const CounterHandle total = query->AddCounter("\\Processor(_Total)\\% Processor Time");
  const CounterHandle switches = query->AddCounter("\\System\\Context Switches/sec");
  ASSERT_TRUE(query->Collect());

  // The cycle reads /proc/stat for another query first...
  proc_text::CollectionScope cycle(std::make_shared<proc_text::CollectionFiles>());
  ASSERT_TRUE(proc_text::ReadCollected(tree_.path() / "proc/stat"));
  // ...then a request on another thread has this query read a later sample...
  MoveToLaterSample();
  std::thread([&] { ASSERT_TRUE(query->Collect()); }).join();
  ASSERT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 38.625);
  // ...and the cycle's own record must not take its older copy for a
  // processor that went offline and counts that went back.
  runtime_->Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 38.625);
  EXPECT_DOUBLE_EQ(query->ReadValue(switches).value_or(-1), 2000.0);
}

// A machine without cpufreq, whose clocks come from cpuinfo, and a query of
// processor 2's clock on a fake clock.
class ClockWithoutCpufreq : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyTree(Fixture("plain4"), tree_.path());
    query_ = counters_.OpenQuery();
    clock_ = query_->AddCounter("\\Processor Information(0,2)\\Processor Frequency");
    ASSERT_TRUE(clock_);
  }

  brenmoor::testing::TempFolder tree_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  ProcCounters counters_{{.proc_root = tree_.path() / "proc", .sys_root = tree_.path() / "sys", .runtime = runtime_}};
  std::unique_ptr<CounterQuery> query_;
  CounterHandle clock_;
};

TEST_F(ClockWithoutCpufreq, MissingClockFileIsLookedForAgainOnlyAfterItsInterval) {
  const fs::path cpufreq = tree_.path() / "sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq";

  brenmoor::testing::ReadCounter reads;
  for (int second = 1; second < 30; ++second) {
    runtime_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(query_->Collect());
    EXPECT_DOUBLE_EQ(query_->ReadValue(clock_).value_or(-1), 2600.5);
  }
  EXPECT_EQ(reads.Count(cpufreq), 0);

  // Due again: a driver loaded meanwhile is found and read from then on.
  brenmoor::testing::WriteFile(cpufreq, "1800000\n");
  runtime_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(query_->Collect());
  EXPECT_EQ(reads.Count(cpufreq), 1);
  EXPECT_DOUBLE_EQ(query_->ReadValue(clock_).value_or(-1), 1800.0);
  ASSERT_TRUE(query_->Collect());
  EXPECT_EQ(reads.Count(cpufreq), 2);
}

TEST_F(ClockWithoutCpufreq, ClockFromCpuinfoIsReadAgainOnlyEveryTenSeconds) {
  const fs::path cpuinfo = tree_.path() / "proc/cpuinfo";
  std::string text = brenmoor::testing::ReadFile(cpuinfo);
  for (std::size_t at = text.find("2600.5"); at != std::string::npos; at = text.find("2600.5")) {
    text.replace(at, 6, "1200.0");
  }

  brenmoor::testing::ReadCounter reads;
  brenmoor::testing::WriteFile(cpuinfo, text);
  for (int second = 1; second < 10; ++second) {
    runtime_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(query_->Collect());
    EXPECT_DOUBLE_EQ(query_->ReadValue(clock_).value_or(-1), 2600.5) << second;
  }
  EXPECT_EQ(reads.Count(cpuinfo), 0);
  runtime_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(query_->Collect());
  EXPECT_DOUBLE_EQ(query_->ReadValue(clock_).value_or(-1), 1200.0);
  EXPECT_EQ(reads.Count(cpuinfo), 1);
}

TEST(ProcCountersTest, NoQueryWithoutProcStat) {
  brenmoor::testing::TempFolder empty;
  ProcCounters counters({.proc_root = empty.path() / "proc", .sys_root = empty.path() / "sys"});
  EXPECT_EQ(counters.OpenQuery(), nullptr);
  EXPECT_EQ(counters.SnapshotProcesses(), std::nullopt);
  ProcessorLayout layout = counters.ReadProcessorLayout();
  EXPECT_EQ(layout.logical_processors, 0);
  EXPECT_TRUE(layout.core_first_processors.empty());
}

// Stolen time is time the processor did not give us: it counts as busy. The
// guest columns after it are already inside user and nice, so counting them
// again would make the machine busier than it was.
TEST(ProcCountersTest, StolenTimeIsBusyAndGuestTimeIsNotCountedTwice) {
  brenmoor::testing::TempFolder tree;
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  const fs::path stat = tree.path() / "proc/stat";
  fs::create_directories(stat.parent_path());
  brenmoor::testing::WriteFile(stat, "cpu  1000 0 0 1000 0 0 0 0 0 0\ncpu0 1000 0 0 1000 0 0 0 0 0 0\nctxt 1\n");
  ProcCounters counters({.proc_root = tree.path() / "proc", .sys_root = tree.path() / "sys", .runtime = runtime});
  auto query = counters.OpenQuery();
  ASSERT_NE(query, nullptr);
  const CounterHandle total = query->AddCounter("\\Processor(_Total)\\% Processor Time");
  ASSERT_TRUE(total);
  ASSERT_TRUE(query->Collect());

  // Over the interval: user 100 (50 of them a guest's), idle 200, stolen
  // 100, so 200 busy of 400 ticks.
  brenmoor::testing::WriteFile(stat, "cpu  1100 0 0 1200 0 0 0 100 50 0\ncpu0 1100 0 0 1200 0 0 0 100 50 0\nctxt 2\n");
  runtime->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(query->ReadValue(total).value_or(-1), 50.0);
}

TEST(ProcCountersTest, ProcessExecutableIsReadAgainOnlyForANewProgramOrANewProcessUnderThePid) {
  brenmoor::testing::TempFolder tree;
  const fs::path process = tree.path() / "proc" / "9";
  fs::create_directories(process / "fd");
  const auto become = [&](const std::string& comm, int start_time, const std::string& executable) {
    std::string stat = "9 (" + comm + ") S 1";
    for (int field = 5; field < 22; ++field) stat += field == 20 ? " 3" : " 0";
    brenmoor::testing::WriteFile(process / "stat", stat + " " + std::to_string(start_time) + " 0 0\n");
    fs::remove(process / "exe");
    fs::create_symlink(executable, process / "exe");
  };
  ProcCounters counters({.proc_root = tree.path() / "proc", .sys_root = tree.path() / "sys"});
  struct Step {
    const char* what;
    const char* comm;
    int start_time;
    const char* executable;
    const char* path;
    std::uint64_t reads;
  };
  const Step steps[] = {
      {"first seen", "daemon", 100, "/usr/sbin/daemon", "/usr/sbin/daemon", 1},
      {"same process: the path stands", "daemon", 100, "/usr/sbin/other", "/usr/sbin/daemon", 1},
      {"a new process under the pid", "daemon", 200, "/usr/sbin/other", "/usr/sbin/other", 2},
      {"the same process runs a new program", "helper", 200, "/usr/bin/helper", "/usr/bin/helper", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    become(step.comm, step.start_time, step.executable);
    const auto processes = counters.SnapshotProcesses();
    ASSERT_TRUE(processes);
    ASSERT_EQ(processes->size(), 1u);
    EXPECT_EQ((*processes)[0].image_path, step.path);
    EXPECT_EQ((*processes)[0].thread_count, 3u);
    EXPECT_EQ(counters.ExecutablesRead(), step.reads);
  }
  // A pid missing from one snapshot is read anew when it shows again.
  fs::rename(process, tree.path() / "away");
  ASSERT_TRUE(counters.SnapshotProcesses());
  fs::rename(tree.path() / "away", process);
  ASSERT_TRUE(counters.SnapshotProcesses());
  EXPECT_EQ(counters.ExecutablesRead(), 4u);
}

TEST(ProcCountersTest, FrequencyComesFromCpufreqElseFromCpuinfo) {
  struct Case {
    const char* machine;
    const char* path;
    double mhz;
  } cases[] = {
      {"smt8", "\\Processor Information(0,3)\\Processor Frequency", 3900.0},
      {"smt8", "\\Processor Information(0,4)\\Processor Frequency", 800.0},
      {"plain4", "\\Processor Information(0,2)\\Processor Frequency", 2600.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.path);
    ProcCounters counters({.proc_root = Fixture(c.machine) / "proc", .sys_root = Fixture(c.machine) / "sys"});
    auto query = counters.OpenQuery();
    CounterHandle handle = query->AddCounter(c.path);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(query->Collect());
    EXPECT_DOUBLE_EQ(query->ReadValue(handle).value_or(-1), c.mhz);
  }
}

TEST(ProcCountersTest, LayoutTakesTheFirstProcessorOfEachCore) {
  struct Case {
    const char* machine;
    const char* sys;
    int logical;
    std::vector<int> firsts;
  } cases[] = {
      // Siblings numbered apart: core k holds processors k and k + 4.
      {"smt8", "sys", 8, {0, 1, 2, 3}},
      {"plain4", "sys", 4, {0, 1, 2, 3}},
      // No sysfs and no core ids in cpuinfo: the count comes from /proc/stat
      // and every processor counts as a core of its own, as the sensor
      // service numbers them.
      {"smt8", "no-such-sys", 8, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + "/" + c.sys);
    ProcCounters counters({.proc_root = Fixture(c.machine) / "proc", .sys_root = Fixture(c.machine) / c.sys});
    ProcessorLayout layout = counters.ReadProcessorLayout();
    EXPECT_EQ(layout.logical_processors, c.logical);
    EXPECT_EQ(layout.core_first_processors, c.firsts);
  }
}

TEST(ProcCountersTest, LayoutWithoutSiblingListsGroupsByPackageAndCore) {
  brenmoor::testing::TempFolder tree;
  const fs::path cpu = tree.path() / "sys/devices/system/cpu";
  brenmoor::testing::WriteFile(cpu / "online", "0-3\n");
  // Two packages whose cores have the same core ids.
  const int package[] = {0, 1, 0, 1};
  const int core[] = {0, 0, 0, 0};
  for (int n = 0; n < 4; ++n) {
    const fs::path topology = cpu / ("cpu" + std::to_string(n)) / "topology";
    brenmoor::testing::WriteFile(topology / "physical_package_id", std::to_string(package[n]) + "\n");
    brenmoor::testing::WriteFile(topology / "core_id", std::to_string(core[n]) + "\n");
  }
  ProcCounters counters({.proc_root = tree.path() / "proc", .sys_root = tree.path() / "sys"});
  ProcessorLayout layout = counters.ReadProcessorLayout();
  EXPECT_EQ(layout.logical_processors, 4);
  EXPECT_EQ(layout.core_first_processors, (std::vector<int>{0, 1}));
}

TEST(ProcCountersTest, PauseWaitsOnTheGivenRuntime) {
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  ProcCounters counters({.runtime = runtime});
  const auto before = runtime->SteadyNow();
  counters.Pause(std::chrono::milliseconds(100));
  EXPECT_EQ(runtime->SteadyNow() - before, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace brenmoor::platform
