/*
 * Checks how lists of running processes become one group per program and how those groups are
 * stored against an alert. The grouping tests hand made-up lists to GroupAlertProcesses and read
 * sums and ranks straight from the result, without a database. The storage tests pass such groups
 * to StoreAlertProcessGroups on a database the fixture has opened, then read alert_processes back
 * as text through SQL, also when the table lacks columns or is gone. The last test enters through
 * the database's own CaptureProcessesForAlert, which needs a hardware monitor set beforehand.
 */
#include "Core/database/alert_process_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Platform/counters/fake_counters.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "Platform/machine_facts/fake_machine_facts.h"
#include "Platform/wmi/fake_wmi.h"
#include "tests/database/database_rig.h"

namespace {

using Brenmoor::Database::AlertProcessGroup;
using Brenmoor::Database::AlertProcessLists;
using Brenmoor::Database::GroupAlertProcesses;
using Brenmoor::Database::NormaliseProgramName;
using Brenmoor::Database::StoreAlertProcessGroups;
using brenmoor::hardware::ProcessInfo;
using brenmoor::platform::FakeRuntime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;
using Rows = std::vector<std::vector<std::string>>;

// GPU, disk and network figures stay at the defaults of ProcessInfo; a test that needs one sets it
// on the returned value.
ProcessInfo Process(std::uint32_t pid, std::string name, std::string path, double cpu, std::uint64_t memory_mb) {
  ProcessInfo info;
  info.pid = pid;
  info.name = std::move(name);
  info.path = std::move(path);
  info.cpu_percent = cpu;
  info.working_set_mb = memory_mb;
  return info;
}

// Looks up by the normalised key ("svchost"), not by the display name ("svchost.exe"). The pointer
// leads into the given vector, so it holds only while that vector lives unchanged.
const AlertProcessGroup* Find(const std::vector<AlertProcessGroup>& groups, const std::string& key) {
  for (const auto& group : groups) {
    if (group.key == key) return &group;
  }
  return nullptr;
}

// The last part of the path wins over the name, cut after a slash, a backslash or a drive colon:
// "D:tool.exe" gives "tool". A path ending in a separator has an empty last part, so the name is
// used instead. The result is lower case and loses a final ".exe" in any case, unless nothing
// would remain, as with ".exe" itself.
TEST(AlertProcessGroupingTest, ProgramNamesNormalise) {
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chrome.exe", "", "chrome"},
      {"whatever", "C:\\Program Files\\Google\\Chrome.EXE", "chrome"},
      {"x", "/usr/lib/firefox/firefox-bin", "firefox-bin"},
      {"setup.EXE", "", "setup"},
      {".exe", "", ".exe"},
      {"tool.exe.bak", "", "tool.exe.bak"},
      {"Name", "C:\\folder\\", "name"},
      {"x", "D:tool.exe", "tool"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseProgramName(c.name, c.path), c.expected) << c.name << " " << c.path;
}

TEST(AlertProcessGroupingTest, ProcessesOfOneProgramFoldAndRankAsOne) {
  AlertProcessLists lists;
  lists.cpu = {Process(10, "game.exe", "", 40.0, 2000), Process(20, "svchost.exe", "", 5.0, 50),
               Process(30, "idle.exe", "", 0.0, 10), Process(40, "editor.exe", "", 7.0, 300),
               Process(21, "svchost.exe", "", 3.0, 60)};
  lists.memory = {Process(10, "game.exe", "", 99.0, 9999), Process(22, "svchost.exe", "", 1.0, 70)};
  // The same pid as in the CPU view, with zero CPU and memory: the view must add its GPU figure
  // without wiping the 40.0 and 2000 already known.
  ProcessInfo gpu = Process(10, "game.exe", "", 0.0, 0);
  gpu.gpu_percent = 80.0;
  lists.gpu = {gpu};
  // With neither name nor path the key is empty; the process still gets a group of its own, the
  // fifth, and is not dropped.
  ProcessInfo net = Process(50, "", "", 0.0, 0);
  net.net_bytes_per_sec = 2 * 1048576.0;
  lists.network = {net};

  const auto groups = GroupAlertProcesses(lists);
  ASSERT_EQ(groups.size(), 5u);
  const auto* svchost = Find(groups, "svchost");
  ASSERT_NE(svchost, nullptr);
  EXPECT_EQ(svchost->display_name, "svchost.exe");
  // Pids 20 and 21 give 5 + 3 from the CPU view, and pid 22, seen only in the memory view, adds 1.
  // Memory adds up the same way: 50 + 60 + 70 = 180.
  EXPECT_DOUBLE_EQ(svchost->cpu, 9.0);
  EXPECT_DOUBLE_EQ(svchost->memory, 180.0);
  const auto* game = Find(groups, "game");
  ASSERT_NE(game, nullptr);
  // The CPU view's record wins; the memory view only fills gaps.
  EXPECT_DOUBLE_EQ(game->cpu, 40.0);
  // Pid 10 is in both views but counts once: neither 9999 nor the sum 11999 may appear.
  EXPECT_DOUBLE_EQ(game->memory, 2000.0);
  EXPECT_DOUBLE_EQ(game->gpu, 80.0);
  EXPECT_EQ(game->rank_cpu, 1);
  // Ranks are given after folding. The svchost total of 9.0 beats the editor's 7.0, although no
  // single svchost process does (5, 3 and 1).
  EXPECT_EQ(svchost->rank_cpu, 2);
  EXPECT_EQ(Find(groups, "editor")->rank_cpu, 3);
  // A program with a figure of zero gets 999 in that ranking instead of the next free place.
  EXPECT_EQ(Find(groups, "idle")->rank_cpu, 999);
  EXPECT_EQ(game->rank_gpu, 1);
  EXPECT_EQ(svchost->rank_gpu, 999);
  const auto* unnamed = Find(groups, "");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->display_name, "");
  // Rates go in as bytes per second and come out in units of 1048576 bytes, so 2 * 1048576 reads
  // as 2.0.
  EXPECT_DOUBLE_EQ(unnamed->network, 2.0);
  EXPECT_EQ(unnamed->rank_network, 1);
  EXPECT_EQ(unnamed->rank_cpu, 999);
}

// Adding NaN to a sum makes the whole sum NaN, which would spoil the program's total and its rank.
// The NaN of pid 1 therefore counts as 0, and 3.0 remains.
TEST(AlertProcessGroupingTest, UnmeasurableFiguresCountAsNothing) {
  AlertProcessLists lists;
  lists.cpu = {Process(1, "a.exe", "", std::numeric_limits<double>::quiet_NaN(), 5),
               Process(2, "a.exe", "", 3.0, 5)};
  const auto groups = GroupAlertProcesses(lists);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_DOUBLE_EQ(groups[0].cpu, 3.0);
}

// Member order matters: run_ is built from runtime_, so runtime_ must be declared first, and data_
// is constructed before run_ and destroyed after it.
class AlertProcessStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { run_.Open(); }

  // Pid 1 is in the CPU and the disk list, so the three records make two groups. The idle program
  // has memory but no CPU or disk use, which gives it a real rank in one column and 999 in the
  // others.
  std::vector<AlertProcessGroup> TwoPrograms() {
    AlertProcessLists lists;
    lists.cpu = {Process(1, "game.exe", "", 40.0, 2000), Process(2, "idle.exe", "", 0.0, 10)};
    ProcessInfo disk = Process(1, "game.exe", "", 0.0, 0);
    disk.disk_bytes_per_sec = 1048576.0;
    lists.disk = {disk};
    return GroupAlertProcesses(lists);
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  DatabaseRun run_{runtime_};
};

TEST_F(AlertProcessStoreTest, OneRowPerProgramWithDiskColumns) {
  auto result = StoreAlertProcessGroups(run_.manager(), "alert-1", TwoPrograms());
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.rows_affected, 2);
  // The pid is 0 because a row stands for a program, not for one process. The idle program ranks 2
  // by memory, since 10 is above zero, but 999 by CPU and disk.
  const Rows expected = {{"alert-1", "game.exe", "0", "40.0", "2000.0", "1.0", "1", "1", "1", "", "<aggregated>"},
                         {"alert-1", "idle.exe", "0", "0.0", "10.0", "0.0", "999", "2", "999", "", "<aggregated>"}};
  EXPECT_EQ(run_.Rows("SELECT alert_id, process_name, process_pid, cpu_percent, memory_mb, disk_mbps, rank_cpu, "
                      "rank_memory, rank_disk, user_name, command_line FROM alert_processes ORDER BY process_name"),
            expected);
  // A second capture of the same alert keeps the first rows.
  result = StoreAlertProcessGroups(run_.manager(), "alert-1", TwoPrograms());
  // Rows that are already there do not make the capture fail, and the count stays at 2 instead of
  // growing to 4.
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(run_.Rows("SELECT COUNT(*) FROM alert_processes"), (Rows{{"2"}}));
}

TEST_F(AlertProcessStoreTest, TableWithoutDiskColumnsGetsTheShortRow) {
  // The rebuilt table has no disk_mbps and no rank_disk. An insert that named them would be
  // refused, so the store has to fit its row to the columns present.
  ASSERT_TRUE(run_.db()
                  .ExecuteSQL("DROP TABLE alert_processes; CREATE TABLE alert_processes (alert_id TEXT, process_name "
                              "TEXT, process_pid INTEGER, cpu_percent REAL, memory_mb REAL, gpu_percent REAL, "
                              "network_mbps REAL, rank_cpu INTEGER, rank_memory INTEGER, user_name TEXT, "
                              "command_line TEXT)")
                  .success);
  const auto result = StoreAlertProcessGroups(run_.manager(), "alert-2", TwoPrograms());
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(run_.Rows("SELECT process_name, rank_cpu FROM alert_processes ORDER BY process_name"),
            (Rows{{"game.exe", "1"}, {"idle.exe", "999"}}));
}

// A capture that stored nothing must not read as a capture that worked.
TEST_F(AlertProcessStoreTest, MissingTableIsReportedAsAFailure) {
  ASSERT_TRUE(run_.db().ExecuteSQL("DROP TABLE alert_processes").success);
  const auto result = StoreAlertProcessGroups(run_.manager(), "alert-3", TwoPrograms());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.rows_affected, 0);
  // The text counts the groups that failed against the groups given, here both.
  EXPECT_EQ(result.error, "Failed to store 2 of 2 process groups");
  // With no groups there is nothing to write, so even the missing table causes no failure.
  EXPECT_TRUE(StoreAlertProcessGroups(run_.manager(), "alert-3", {}).success);
}

TEST_F(AlertProcessStoreTest, FacadeNeedsAHardwareMonitor) {
  auto result = run_.db().CaptureProcessesForAlert("alert-4");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Hardware monitor not available");

  // A monitor whose process views could not be set up lists nothing.
  brenmoor::hardware::HardwareMonitorSources sources;
  sources.counters = std::make_shared<brenmoor::platform::FakeCounters>();
  sources.wmi = std::make_shared<brenmoor::platform::FakeWmi>();
  sources.machine_facts = std::make_shared<brenmoor::platform::FakeMachineFacts>();
  sources.cpu_identity = brenmoor::hardware::CpuIdentitySources{
      std::make_shared<brenmoor::platform::FakeCpuid>(), std::make_shared<brenmoor::platform::FakeProcessorInfo>()};
  sources.make_sensor_client = [] { return std::unique_ptr<brenmoor::hardware::ILHMWrapper>(); };
  sources.runtime = runtime_;
  // The factory yields a null process monitor, so the hardware monitor has no process views to
  // list from.
  sources.make_process_monitor = [] { return std::unique_ptr<brenmoor::hardware::ProcessMonitor>(); };
  sources.make_network_monitor = [] { return std::unique_ptr<brenmoor::hardware::NetworkMonitor>(); };
  brenmoor::hardware::HardwareMonitor monitor(std::move(sources));
  run_.db().SetHardwareMonitor(&monitor);
  result = run_.db().CaptureProcessesForAlert("alert-4");
  // The database was given the address of a local object, while run_ lives on in the fixture after
  // this body ends. Taking the pointer back first keeps it from outliving the monitor.
  run_.db().SetHardwareMonitor(nullptr);
  ASSERT_TRUE(result.success) << result.error;
  // An empty process list counts as a capture that worked with nothing to store, unlike the
  // missing monitor above.
  EXPECT_EQ(result.rows_affected, 0);
}

}  // namespace
