// The platform sources of the process monitor: the procfs process table,
// the graphics clients, the package database, hashing, the malware scanner
// and the folder roles.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Platform/dns/dns.h"
#include "Platform/executable_trust/executable_trust.h"
#include "Platform/folder_roles/folder_roles.h"
#include "Platform/gpu_clients/gpu_clients.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::TempFolder;
using brenmoor::testing::TestDataFolder;
using brenmoor::testing::WriteFile;
using namespace std::chrono_literals;

fs::path Fixture() { return TestDataFolder() / "process_monitor"; }

class ProcProcessTableTest : public ::testing::Test {
 protected:
  ProcProcessTable table_{Fixture() / "proc"};
};

TEST_F(ProcProcessTableTest, SnapshotListsIdleTaskFirstAndLeavesOutEndedProcesses) {
  auto snapshot = table_.SnapshotProcesses();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 4u);  // idle, 1, 42, 77; 300 is a zombie
  EXPECT_EQ((*snapshot)[0].identity.pid, 0);
  EXPECT_EQ((*snapshot)[1].identity, (ProcessIdentity{1, 7}));
  EXPECT_EQ((*snapshot)[1].name, "systemd");
  EXPECT_EQ((*snapshot)[1].parent_pid, 0u);
  EXPECT_EQ((*snapshot)[2].parent_pid, 1u);
  EXPECT_EQ((*snapshot)[3].name, "kworker/0:1-events");
}

TEST_F(ProcProcessTableTest, HiddenExecutableTakesTheUntruncatedCommandName) {
  auto listing = table_.DescribeProcess(42);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->name, "gnome-shell-calendar-server");
  EXPECT_FALSE(table_.ReadImagePath(listing->identity));
}

TEST_F(ProcProcessTableTest, ReadsAnswerOnlyForTheProcessWithTheRecordedStartTime) {
  const ProcessIdentity init{1, 7};
  const ProcessIdentity stranger{1, 8};
  EXPECT_EQ(table_.ReadImagePath(init), "/usr/lib/systemd/systemd");
  EXPECT_FALSE(table_.ReadImagePath(stranger));
  EXPECT_FALSE(table_.ReadCpuTimes(stranger));
  EXPECT_FALSE(table_.ReadMemoryCounters(stranger));
  EXPECT_FALSE(table_.ReadPrivateWorkingSet(stranger));
  EXPECT_FALSE(table_.ReadCpuTimes(ProcessIdentity{300, 9000}));  // ended
}

TEST_F(ProcProcessTableTest, ConvertsTicksAndKilobytes) {
  const ProcessIdentity init{1, 7};
  auto times = table_.ReadCpuTimes(init);
  ASSERT_TRUE(times);
  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(times->user, 150 * per_tick);
  EXPECT_EQ(times->kernel, 250 * per_tick);
  auto memory = table_.ReadMemoryCounters(init);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->working_set_bytes, 12288u * 1024);
  EXPECT_EQ(memory->private_bytes, (4096u + 1024u) * 1024);
  EXPECT_EQ(table_.ReadPrivateWorkingSet(init), 3072u * 1024);
  // A kernel thread has no memory of its own, which is not a failure.
  auto kernel_thread = table_.ReadMemoryCounters(ProcessIdentity{77, 30});
  ASSERT_TRUE(kernel_thread);
  EXPECT_EQ(kernel_thread->working_set_bytes, 0u);
}

// One process folder of a procfs tree in a temporary folder, read through a
// table whose clock the test moves.
class ProcTreeTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kKiB = 1024;
  static constexpr std::uint64_t kMiBinKiB = 1024;

  fs::path Folder(int pid) const { return temp_.path() / "proc" / std::to_string(pid); }
  // A process with this start time and these figures in kB: the status
  // shows the resident memory and its shared part, the rollup the private
  // working set.
  void WriteProcess(int pid, int start_time, std::uint64_t resident_kb, std::uint64_t shared_kb,
                    std::uint64_t private_kb) {
    WriteFile(Folder(pid) / "stat", StatLine(pid, "app", start_time));
    WriteFile(Folder(pid) / "status", "Name:\tapp\nVmRSS:\t" + std::to_string(resident_kb) + " kB\nRssAnon:\t" +
                                          std::to_string(resident_kb - shared_kb) + " kB\nRssFile:\t" +
                                          std::to_string(shared_kb) + " kB\nRssShmem:\t0 kB\nVmSwap:\t0 kB\n");
    WriteRollup(pid, private_kb);
  }
  void WriteRollup(int pid, std::uint64_t private_kb) {
    WriteFile(Folder(pid) / "smaps_rollup",
              "Rss: 9000 kB\nPrivate_Clean: 0 kB\nPrivate_Dirty: " + std::to_string(private_kb) + " kB\n");
  }
  // "pid (comm) S 1 ..." with the task flags as field 9 and the start time
  // as field 22.
  static std::string StatLine(int pid, const std::string& comm, int start_time, std::uint64_t flags = 0) {
    std::string line = std::to_string(pid) + " (" + comm + ") S 1 0 0 0 -1 " + std::to_string(flags);
    for (int field = 10; field < 22; ++field) line += " 0";
    return line + " " + std::to_string(start_time) + " 0 0\n";
  }

  TempFolder temp_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  ProcProcessTable table_{temp_.path() / "proc", runtime_};
};

TEST_F(ProcTreeTest, PrivateWorkingSetIsReadAgainOnlyWhenTheMemoryMovesAMebibyteOrAMinutePasses) {
  const ProcessIdentity process{5, 700};
  WriteProcess(5, 700, 100 * kMiBinKiB, 20 * kMiBinKiB, 1000);
  auto first = table_.ReadMemory(process);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->counters.working_set_bytes, 100 * kMiBinKiB * kKiB);
  EXPECT_EQ(first->counters.private_bytes, 80 * kMiBinKiB * kKiB);
  EXPECT_EQ(first->private_working_set, 1000 * kKiB);
  ASSERT_EQ(table_.RollupsRead(), 1u);

  // Each step writes a rollup of a new figure; the table shows it only when
  // it reads the rollup again. Moves are measured from the last read.
  struct Step {
    const char* what;
    std::chrono::seconds later;
    std::uint64_t resident_kb;
    std::uint64_t shared_kb;
    bool read_again;
  };
  const Step steps[] = {
      {"the same memory", 1s, 100 * kMiBinKiB, 20 * kMiBinKiB, false},
      {"resident grown by less than a MiB", 1s, 100 * kMiBinKiB + 1023, 20 * kMiBinKiB, false},
      {"resident grown by a MiB", 1s, 101 * kMiBinKiB, 20 * kMiBinKiB, true},
      {"resident shrunk by a MiB", 1s, 100 * kMiBinKiB, 20 * kMiBinKiB, true},
      {"shared moved by less than a MiB", 1s, 100 * kMiBinKiB, 20 * kMiBinKiB + 1023, false},
      {"shared moved by a MiB, resident not", 1s, 100 * kMiBinKiB, 21 * kMiBinKiB, true},
      {"almost a minute unchanged", 59s, 100 * kMiBinKiB, 21 * kMiBinKiB, false},
      {"a minute unchanged", 1s, 100 * kMiBinKiB, 21 * kMiBinKiB, true},
  };
  std::uint64_t shown_kb = 1000;
  std::uint64_t rollups = 1;
  std::uint64_t private_kb = 1000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    runtime_->Advance(step.later);
    private_kb += 100;
    WriteProcess(5, 700, step.resident_kb, step.shared_kb, private_kb);
    if (step.read_again) {
      shown_kb = private_kb;
      ++rollups;
    }
    auto reading = table_.ReadMemory(process);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->counters.working_set_bytes, step.resident_kb * kKiB) << "the counters are always fresh";
    EXPECT_EQ(reading->private_working_set, shown_kb * kKiB);
    EXPECT_EQ(table_.RollupsRead(), rollups);
  }

  // Another process under the same pid, with the same memory, is never
  // given the old figure.
  WriteProcess(5, 800, 100 * kMiBinKiB, 21 * kMiBinKiB, 4000);
  EXPECT_FALSE(table_.ReadMemory(process));
  EXPECT_EQ(table_.ReadMemory(ProcessIdentity{5, 800})->private_working_set, 4000 * kKiB);
}

TEST_F(ProcTreeTest, ASnapshotCarriesTheProcessorTimesOfItsStatLineAndTheirMoment) {
  // Fields 14 and 15 of the line: 150 ticks in user mode, 250 in the kernel.
  std::string line = "6 (app) S 1 0 0 0 -1 0 0 0 0 0 150 250";
  for (int field = 16; field < 22; ++field) line += " 0";
  WriteFile(Folder(6) / "stat", line + " 70 0 0\n");
  runtime_->Advance(std::chrono::seconds(5));
  const auto snapshot = table_.SnapshotProcesses();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 2u);  // the idle task, then process 6
  const ProcessListing& listed = snapshot->at(1);
  ASSERT_EQ(listed.identity, (ProcessIdentity{6, 70}));
  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  ASSERT_TRUE(listed.cpu_times);
  EXPECT_EQ(listed.cpu_times->user, 150 * per_tick);
  EXPECT_EQ(listed.cpu_times->kernel, 250 * per_tick);
  EXPECT_EQ(listed.cpu_times_read_at, runtime_->SteadyNow());
  EXPECT_FALSE(snapshot->at(0).cpu_times);  // the idle task has no line
}

TEST_F(ProcTreeTest, TheBootClockIsReadFromTheUptimeInTheTicksOfStartTimes) {
  // Linux shows user space 100 ticks a second, whatever the kernel's own rate.
  ASSERT_EQ(sysconf(_SC_CLK_TCK), 100);
  struct Case {
    const char* uptime;  // empty: no file
    std::optional<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {"350735.47 2743204.12\n", 35'073'547},
      {"12.5 3.0\n", 1'250},
      {"7\n", 700},
      {"0.009 0.00\n", 0},  // rounded down, as start times are
      {"", std::nullopt},
      {"up 5 days\n", std::nullopt},
      {"12. 3.0\n", std::nullopt},
      {"12.x5 3.0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime);
    if (*c.uptime != '\0') {
      WriteFile(temp_.path() / "proc" / "uptime", c.uptime);
    } else {
      fs::remove(temp_.path() / "proc" / "uptime");
    }
    EXPECT_EQ(table_.BootClockTicks(), c.ticks);
  }
}

// What the process monitor relies on to tell a process begun since a
// refresh: a process that began before a read of the boot clock has a start
// time no later than it, one that began after it no earlier.
TEST(ProcfsBootClockTest, StartTimesFallBetweenTheReadsOfTheBootClockAroundTheStart) {
  if (!proc_text::IsProcfs("/proc")) GTEST_SKIP() << "no procfs here";
  ProcProcessTable table;
  const auto before = table.BootClockTicks();
  ASSERT_TRUE(before);
  const auto self = CurrentProcessIdentity();
  ASSERT_TRUE(self);
  EXPECT_LE(self->start_time, *before);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto identity = IdentifyProcess(child);
  const auto after = table.BootClockTicks();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(identity);
  ASSERT_TRUE(after);
  EXPECT_GE(identity->start_time, *before);
  EXPECT_LE(identity->start_time, *after);
}

TEST_F(ProcTreeTest, StatmServesWhereTheStatusDoesNotSplitTheResidentMemory) {
  const ProcessIdentity process{6, 70};
  const auto page_kb = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / kKiB;
  const auto statm = [&](std::uint64_t resident_kb) {
    WriteFile(Folder(6) / "statm", "5000 " + std::to_string(resident_kb / page_kb) + " 100 10 0 2000 0\n");
  };
  WriteFile(Folder(6) / "stat", StatLine(6, "old", 70));
  WriteFile(Folder(6) / "status", "Name:\told\nVmRSS:\t40000 kB\nRssAnon:\t30000 kB\n");
  statm(40000);
  WriteRollup(6, 500);
  EXPECT_EQ(table_.ReadMemory(process)->private_working_set, 500 * kKiB);
  EXPECT_EQ(table_.ReadPrivateWorkingSet(process), 500 * kKiB);
  WriteRollup(6, 700);
  statm(40000 + 1000);
  EXPECT_EQ(table_.ReadMemory(process)->private_working_set, 500 * kKiB);
  statm(40000 + 1024);
  EXPECT_EQ(table_.ReadPrivateWorkingSet(process), 700 * kKiB);
  EXPECT_EQ(table_.RollupsRead(), 2u);
  // Without statm either, every read takes the rollup.
  fs::remove(Folder(6) / "statm");
  WriteRollup(6, 900);
  EXPECT_EQ(table_.ReadMemory(process)->private_working_set, 900 * kKiB);
  EXPECT_EQ(table_.ReadMemory(process)->private_working_set, 900 * kKiB);
  EXPECT_EQ(table_.RollupsRead(), 4u);
}

// On a machine without swap no process has swapped memory, and statm's
// resident and shared pages give the working set and the private bytes
// that the status's VmRSS and RssAnon give; the status is not needed. With
// swap (or a meminfo that does not tell) the status is read for VmSwap.
// Whether there is swap is looked at again after a second.
TEST_F(ProcTreeTest, WithoutSwapStatmGivesTheFiguresTheStatusWould) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const ProcessIdentity process{6, 70};
  WriteFile(Folder(6) / "stat", StatLine(6, "app", 70));
  WriteFile(Folder(6) / "statm", "9000 2560 512 10 0 3000 0\n");
  WriteRollup(6, 1500);
  const auto meminfo = [&](const std::string& swap_total) {
    WriteFile(temp_.path() / "proc" / "meminfo", "MemTotal: 16000000 kB\nSwapTotal: " + swap_total + " kB\n");
  };

  meminfo("0");  // and no status at all
  auto reading = table_.ReadMemory(process);
  ASSERT_TRUE(reading);
  EXPECT_FALSE(reading->without_memory);
  EXPECT_EQ(reading->counters.working_set_bytes, 2560 * page);
  EXPECT_EQ(reading->counters.private_bytes, (2560 - 512) * page);
  EXPECT_EQ(reading->private_working_set, 1500 * kKiB);

  // Swap turned on: from the next look, the status with its swapped part.
  meminfo("8000000");
  WriteFile(Folder(6) / "status", "Name:\tapp\nVmRSS:\t12000 kB\nRssAnon:\t9000 kB\nRssFile:\t3000 kB\n"
                                  "RssShmem:\t0 kB\nVmSwap:\t700 kB\n");
  EXPECT_EQ(table_.ReadMemory(process)->counters.working_set_bytes, 2560 * page);
  runtime_->Advance(1s);
  reading = table_.ReadMemory(process);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->counters.working_set_bytes, 12000 * kKiB);
  EXPECT_EQ(reading->counters.private_bytes, (9000 + 700) * kKiB);

  // A meminfo that does not tell counts as swap.
  WriteFile(temp_.path() / "proc" / "meminfo", "MemTotal: 16000000 kB\n");
  runtime_->Advance(1s);
  EXPECT_EQ(table_.ReadMemory(process)->counters.working_set_bytes, 12000 * kKiB);

  // Without swap, a process whose memory is gone (all zeros) has none, as
  // one whose status lacks VmRSS; one that has ended gives no reading.
  meminfo("0");
  runtime_->Advance(1s);
  WriteFile(Folder(6) / "statm", "0 0 0 0 0 0 0\n");
  reading = table_.ReadMemory(process);
  ASSERT_TRUE(reading);
  EXPECT_TRUE(reading->without_memory);
  WriteFile(Folder(6) / "stat", "6 (app) Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 70 0 0\n");
  EXPECT_FALSE(table_.ReadMemory(process));
}

TEST_F(ProcTreeTest, AKernelThreadIsNamedByItsKernelNameAsItChangesWithoutAReadOfAProgram) {
  // A program link and a command line that would name it if they were read.
  constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
  fs::create_directories(Folder(40));
  fs::create_symlink("/usr/bin/not-a-kernel-thread", Folder(40) / "exe");
  WriteFile(Folder(40) / "cmdline", std::string("kworker-program\0", 16));
  const ProcessIdentity worker{40, 9};

  // A worker's kernel name follows the queue it serves at the moment.
  for (const char* comm : {"kworker/0:1-events", "kworker/0:1-mm_percpu_wq", "kworker/0:1-events"}) {
    SCOPED_TRACE(comm);
    WriteFile(Folder(40) / "stat", StatLine(40, comm, 9, 0x4208060 | kKernelThreadFlag));
    const auto listing = table_.DescribeProcess(40);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->identity, worker);
    EXPECT_EQ(listing->name, comm);
    EXPECT_FALSE(table_.ReadImagePath(worker));
  }
  EXPECT_EQ(table_.NamesRead(), 0u);
}

TEST_F(ProcTreeTest, AKernelThreadIsAllZerosWithoutAReadOfItsMemoryFiles) {
  // Files that would give figures if they were read.
  constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
  WriteFile(Folder(2) / "stat", StatLine(2, "kthreadd", 3, 0x4208040 | kKernelThreadFlag));
  WriteFile(Folder(2) / "status", "Name:\tkthreadd\nVmRSS:\t5000 kB\nRssAnon:\t5000 kB\n");
  WriteFile(Folder(2) / "statm", "5000 5000 0 0 0 0 0\n");
  WriteRollup(2, 4000);
  const ProcessIdentity thread{2, 3};

  auto reading = table_.ReadMemory(thread);
  ASSERT_TRUE(reading);
  EXPECT_TRUE(reading->without_memory);
  EXPECT_EQ(reading->counters.working_set_bytes, 0u);
  EXPECT_EQ(reading->counters.private_bytes, 0u);
  EXPECT_FALSE(reading->private_working_set);
  EXPECT_EQ(table_.ReadMemoryCounters(thread)->working_set_bytes, 0u);
  EXPECT_FALSE(table_.ReadPrivateWorkingSet(thread));
  EXPECT_EQ(table_.RollupsRead(), 0u);

  // Once a snapshot has listed it, nothing of its folder is read at all.
  ASSERT_TRUE(table_.SnapshotProcesses());
  fs::remove_all(Folder(2));
  reading = table_.ReadMemory(thread);
  ASSERT_TRUE(reading);
  EXPECT_TRUE(reading->without_memory);
  // A process that merely lacks the line is asked whether it still runs.
  WriteFile(Folder(7) / "stat", StatLine(7, "leaving", 9));
  WriteFile(Folder(7) / "status", "Name:\tleaving\n");
  EXPECT_TRUE(table_.ReadMemory(ProcessIdentity{7, 9})->without_memory);
  WriteFile(Folder(8) / "stat", "8 (gone) Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 9 0 0\n");
  WriteFile(Folder(8) / "status", "Name:\tgone\n");
  EXPECT_FALSE(table_.ReadMemory(ProcessIdentity{8, 9}));
}

// The start time is read through the process's folder, and every file after
// it through the same folder: when the process ends and a new one takes its
// pid between those reads, the reads fail rather than give the newcomer's
// figures. The stat file is a pipe, so that the test swaps the processes
// while the table is between the two reads.
TEST_F(ProcTreeTest, APidTakenOverBetweenReadsGivesNoFigureOfTheNewProcess) {
  const ProcessIdentity old_process{9, 100};
  WriteProcess(9, 100, 10 * kMiBinKiB, 0, 1000);
  fs::remove(Folder(9) / "stat");
  ASSERT_EQ(::mkfifo((Folder(9) / "stat").c_str(), 0600), 0);

  std::thread takeover([&] {
    // Opens once the table has opened the pipe, through the old folder.
    const int pipe = ::open((Folder(9) / "stat").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    const std::string old_stat = StatLine(9, "app", 100);
    ASSERT_EQ(::write(pipe, old_stat.data(), old_stat.size()), static_cast<ssize_t>(old_stat.size()));
    fs::remove_all(Folder(9));
    WriteProcess(9, 200, 50 * kMiBinKiB, 0, 9000);
    // The table reads the old start time to its end only now.
    ::close(pipe);
  });
  const auto reading = table_.ReadMemory(old_process);
  takeover.join();
  EXPECT_FALSE(reading);
  EXPECT_EQ(table_.RollupsRead(), 0u);
  // The newcomer is read as itself.
  EXPECT_EQ(table_.ReadMemory(ProcessIdentity{9, 200})->counters.working_set_bytes, 50 * kMiBinKiB * kKiB);
}

TEST_F(ProcProcessTableTest, CountsDescriptorsAndProcessors) {
  EXPECT_EQ(table_.CountOpenHandles(42), 4u);
  EXPECT_FALSE(table_.CountOpenHandles(1));
  EXPECT_EQ(table_.LogicalProcessorCount(), 4u);
}

// "pid (comm) S 1 ..." with the start time as field 22.
std::string StatLine(int pid, const std::string& comm, int start_time) {
  std::string line = std::to_string(pid) + " (" + comm + ") S 1";
  for (int field = 5; field < 22; ++field) line += " 0";
  return line + " " + std::to_string(start_time) + " 0 0\n";
}

TEST(ProcProcessTableCacheTest, NameIsReadAgainOnlyForANewProgramOrANewProcessUnderThePid) {
  TempFolder temp;
  const fs::path process = temp.path() / "proc" / "5";
  fs::create_directories(process);
  const auto become = [&](const std::string& comm, int start_time, const std::string& executable) {
    WriteFile(process / "stat", StatLine(5, comm, start_time));
    fs::remove(process / "exe");
    fs::create_symlink(executable, process / "exe");
  };
  become("worker", 100, "/usr/bin/worker-one");
  ProcProcessTable table(temp.path() / "proc");
  EXPECT_EQ(table.DescribeProcess(5)->name, "worker-one");
  ASSERT_EQ(table.NamesRead(), 1u);

  struct Step {
    const char* what;
    const char* comm;
    int start_time;
    const char* executable;
    const char* name;
    std::uint64_t names_read;
  };
  const Step steps[] = {
      {"same process: the name stands", "worker", 100, "/usr/bin/worker-two", "worker-one", 1},
      {"a new process under the pid", "worker", 200, "/usr/bin/worker-two", "worker-two", 2},
      {"the same process runs a new program", "other", 200, "/usr/bin/other", "other", 3},
      {"and keeps it", "other", 200, "/usr/bin/worker-one", "other", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    become(step.comm, step.start_time, step.executable);
    const auto listing = table.DescribeProcess(5);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->name, step.name);
    EXPECT_EQ(listing->identity.start_time, static_cast<std::uint64_t>(step.start_time));
    EXPECT_EQ(table.NamesRead(), step.names_read);
  }

  // A snapshot forgets pids that are gone: one that comes back is read anew.
  fs::remove_all(process);
  ASSERT_TRUE(table.SnapshotProcesses());
  fs::create_directories(process);
  become("other", 200, "/usr/bin/back");
  EXPECT_EQ(table.DescribeProcess(5)->name, "back");
  EXPECT_EQ(table.NamesRead(), 4u);
}

TEST(ProcDescriptorCountTest, ProcfsFolderSizeAgreesWithTheListing) {
  EXPECT_FALSE(proc_text::ProcfsCountsDescriptors(Fixture() / "proc"));
  if (!proc_text::ProcfsCountsDescriptors("/proc")) GTEST_SKIP() << "no procfs that counts descriptors here";
  // A kernel thread holds none.
  EXPECT_EQ(proc_text::CountOpenDescriptors("/proc/2/fd", true), proc_text::CountOpenDescriptors("/proc/2/fd", false));
  const fs::path folder = "/proc/" + std::to_string(getpid()) + "/fd";
  const auto sized = proc_text::CountOpenDescriptors(folder, true);
  const auto listed = proc_text::CountOpenDescriptors(folder, false);
  ASSERT_TRUE(sized && listed);
  // The listing holds the folder open, and sees that descriptor too.
  EXPECT_EQ(*listed, *sized + 1);
  EXPECT_FALSE(proc_text::CountOpenDescriptors("/proc/0/fd", true));
}

// Runs `steps` as the first process of a pid namespace of its own, with a
// procfs of that namespace on /proc; its result, or 100 when no such
// namespace can be made here.
int AsFirstProcessOfOwnPidNamespace(const std::function<int()>& steps) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(100);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(100);
      ::_exit(steps());
    }
    int status = 0;
    if (first < 0 || ::waitpid(first, &status, 0) != first || !WIFEXITED(status)) ::_exit(101);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Lifts this process's descriptor limit as far as it may go while the
// object lives: the table holds the files of only as many processes as a
// quarter of the limit allows, and a busy machine runs thousands of them.
class LiftedDescriptorLimit {
 public:
  LiftedDescriptorLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
    lifted_ = true;
    rlimit lifted = original_;
    lifted.rlim_cur = original_.rlim_max;
    // Past the hard limit, up to what the kernel lets any process open,
    // where this process may raise it.
    const auto ceiling = proc_text::ReadTrimmedFile("/proc/sys/fs/nr_open");
    const auto most = ceiling ? proc_text::ParseUnsigned(*ceiling) : std::nullopt;
    if (most && *most > original_.rlim_max) {
      rlimit raised{static_cast<rlim_t>(*most), static_cast<rlim_t>(*most)};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    ::setrlimit(RLIMIT_NOFILE, &lifted);
  }
  ~LiftedDescriptorLimit() {
    if (lifted_) ::setrlimit(RLIMIT_NOFILE, &original_);
  }
  LiftedDescriptorLimit(const LiftedDescriptorLimit&) = delete;
  LiftedDescriptorLimit& operator=(const LiftedDescriptorLimit&) = delete;

  // The descriptors a table may hold now.
  static std::size_t Share() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
    return now.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(now.rlim_cur / 4);
  }

 private:
  rlimit original_{};
  bool lifted_ = false;
};

// What this process's descriptors are open on ("/proc/42/stat"): the files
// a table holds.
std::set<std::string> OpenFiles() {
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) files.insert(target.string());
  }
  return files;
}

// This machine's procfs with a child of the test that sleeps in a program
// of its own (so that the test's own writes share no page with it), its
// figures standing still while they are compared.
class ProcfsHeldFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!proc_text::IsProcfs("/proc")) GTEST_SKIP() << "no procfs here";
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Asleep in the program's own sleep, past its start-up.
    const std::string call = "/proc/" + std::to_string(child_) + "/syscall";
    const auto asleep = [&] {
      const auto text = proc_text::ReadFile(call);
      return text && text->starts_with(std::to_string(SYS_clock_nanosleep) + " ");
    };
    // However long a loaded machine takes to get it there; a child that
    // ended instead fails the check below.
    const auto ended = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == child_;
    };
    while (!asleep() && !ended()) ::usleep(1000);
    ASSERT_TRUE(asleep());
  }
  void TearDown() override {
    if (child_ > 0 && !reaped_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  // Fields of the child's stat line, numbered as in proc(5).
  std::uint64_t StatField(int number) const {
    const auto line = proc_text::ReadFile("/proc/" + std::to_string(child_) + "/stat");
    const auto fields = proc_text::SplitFields(std::string_view(*line).substr(line->rfind(')') + 2));
    return *proc_text::ParseUnsigned(fields[static_cast<std::size_t>(number - 3)]);
  }
  std::uint64_t StatusKilobytes(const char* key) const {
    const auto status = proc_text::ReadFile("/proc/" + std::to_string(child_) + "/status");
    const auto numbers = proc_text::ParseKeyNumbers(*status, std::array<std::string_view, 1>{key});
    return numbers.contains(key) ? numbers.at(key) : 0;
  }
  std::uint64_t RollupKilobytes(const char* key) const {
    const auto rollup = proc_text::ReadFile("/proc/" + std::to_string(child_) + "/smaps_rollup");
    const auto numbers = proc_text::ParseKeyNumbers(*rollup, std::array<std::string_view, 1>{key});
    return numbers.contains(key) ? numbers.at(key) : 0;
  }
  static std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }
  ProcessIdentity Listed(ProcProcessTable& table) const {
    const auto snapshot = table.SnapshotProcesses();
    for (const auto& listing : *snapshot) {
      if (listing.identity.pid == child_) return listing.identity;
    }
    return {};
  }

  void FiguresThroughHeldFilesUntilTheProcessIsReapedThenNone();

  pid_t child_ = -1;
  bool reaped_ = false;
};

// A snapshot holds files in pid order until its share of descriptors is
// spent: among the thousands of processes of a busy machine the child's
// would not be held. In a pid namespace of its own the table sees the
// child and hardly anything else.
TEST_F(ProcfsHeldFilesTest, FiguresThroughHeldFilesUntilTheProcessIsReapedThenNone) {
  const int result = AsFirstProcessOfOwnPidNamespace([this] {
    // The child of the namespace stands in for the one made outside it,
    // which remains the test's to end.
    child_ = -1;
    reaped_ = false;
    SetUp();
    if (!HasFailure()) FiguresThroughHeldFilesUntilTheProcessIsReapedThenNone();
    TearDown();
    return HasFailure() ? 1 : 0;
  });
  if (result == 100) GTEST_SKIP() << "no pid namespace of its own can be made here";
  EXPECT_EQ(result, 0) << "failed in the namespace, as shown above";
}

void ProcfsHeldFilesTest::FiguresThroughHeldFilesUntilTheProcessIsReapedThenNone() {
  ProcProcessTable table;
  const ProcessIdentity child = Listed(table);
  ASSERT_EQ(child, (ProcessIdentity{child_, StatField(22)}));
  const std::size_t held = table.ProcessesHeld();
  ASSERT_GT(held, 0u);
  ASSERT_TRUE(OpenFiles().contains("/proc/" + std::to_string(child_) + "/stat")) << "the child's files are not held";

  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  const auto times = table.ReadCpuTimes(child);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->user, StatField(14) * per_tick);
  EXPECT_EQ(times->kernel, StatField(15) * per_tick);
  const auto memory = table.ReadMemory(child);
  ASSERT_TRUE(memory);
  EXPECT_FALSE(memory->without_memory);
  EXPECT_EQ(memory->counters.working_set_bytes, StatusKilobytes("VmRSS") * 1024);
  EXPECT_EQ(memory->counters.private_bytes, (StatusKilobytes("RssAnon") + StatusKilobytes("VmSwap")) * 1024);
  EXPECT_GT(memory->counters.private_bytes, 0u);
  EXPECT_EQ(memory->private_working_set,
            (RollupKilobytes("Private_Clean") + RollupKilobytes("Private_Dirty")) * 1024);

  // Ended but not yet reaped: no figures, and no listing.
  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(table.ReadCpuTimes(child));
  EXPECT_FALSE(table.ReadMemory(child));
  EXPECT_FALSE(table.DescribeProcess(static_cast<std::uint32_t>(child_)));
  EXPECT_EQ(table.ProcessesHeld(), held);

  // Reaped: the files fail, and are let go.
  ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
  reaped_ = true;
  EXPECT_FALSE(table.ReadCpuTimes(child));
  EXPECT_FALSE(table.ReadMemory(child));
  EXPECT_EQ(table.ProcessesHeld(), held - 1);
}

TEST_F(ProcfsHeldFilesTest, HeldFilesStayWithinAQuarterOfTheDescriptorLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const std::size_t before = OpenDescriptors();
  rlimit lowered = original;
  lowered.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ProcProcessTable table;
  const ProcessIdentity child = Listed(table);
  const std::size_t after = OpenDescriptors();
  ::setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_LE(after, before + 16 / 4);
  // Processes beyond the share are still listed and measured.
  ASSERT_EQ(child.pid, child_);
  const auto times = table.ReadCpuTimes(child);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->user, StatField(14) * (10'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK))));
}

// A kernel thread that has not run since its stat line was read keeps that
// line: the snapshot after gives the line's figures without reading it
// again. Which threads run meanwhile is the kernel's affair, so the check
// is of those whose processor time stayed the same across both snapshots;
// and a line is kept only with the thread's held files, so of those whose
// files the first snapshot held.
TEST(ProcfsKernelThreadTest, ALineIsReadAgainOnlyAfterTheThreadRan) {
  if (!proc_text::IsProcfs("/proc")) GTEST_SKIP() << "no procfs here";
  const auto field = [](const std::string& text, std::size_t number) -> std::uint64_t {
    const auto fields = proc_text::SplitFields(std::string_view(text).substr(text.rfind(')') + 2));
    return fields.size() > number - 3 ? proc_text::ParseUnsigned(fields[number - 3]).value_or(0) : 0;
  };
  const auto runtime = [](pid_t pid) -> std::uint64_t {
    const auto text = proc_text::ReadFile("/proc/" + std::to_string(pid) + "/schedstat");
    if (!text) return 0;
    const auto fields = proc_text::SplitFields(*text);
    return fields.empty() ? 0 : proc_text::ParseUnsigned(fields[0]).value_or(0);
  };
  std::map<pid_t, std::uint64_t> before;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = proc_text::ReadFile(entry.path() / "stat");
    if (stat && (field(*stat, 9) & 0x00200000) != 0) before[std::stoi(name)] = runtime(std::stoi(name));
  }
  if (before.empty()) GTEST_SKIP() << "no kernel thread is visible here";

  // Room to hold the files of every process listed, where the limit
  // allows; a thread whose files are not held is read at every snapshot.
  std::optional<LiftedDescriptorLimit> lifted(std::in_place);
  ProcProcessTable table;
  const auto first = table.SnapshotProcesses();
  ASSERT_TRUE(first);
  const std::set<std::string> held = OpenFiles();
  const std::size_t share = LiftedDescriptorLimit::Share();
  const auto second = table.SnapshotProcesses();
  const std::vector<std::uint32_t> read = table.StatsReadLastSnapshot();
  lifted.reset();
  ASSERT_TRUE(second);

  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  std::size_t checked = 0;
  for (const auto& listing : *second) {
    const auto found = before.find(listing.identity.pid);
    if (found == before.end() || found->second == 0 || runtime(found->first) != found->second) continue;
    if (!held.contains("/proc/" + std::to_string(found->first) + "/schedstat")) {
      // Two files a process, and room for every one the first snapshot listed.
      EXPECT_LT(share, 2 * first->size() + 8) << found->first << "'s files are not held";
      continue;
    }
    ++checked;
    EXPECT_EQ(std::count(read.begin(), read.end(), static_cast<std::uint32_t>(found->first)), 0) << found->first;
    const auto stat = proc_text::ReadFile("/proc/" + std::to_string(found->first) + "/stat");
    ASSERT_TRUE(stat && listing.cpu_times) << found->first;
    EXPECT_EQ(listing.cpu_times->user, field(*stat, 14) * per_tick) << found->first;
    EXPECT_EQ(listing.cpu_times->kernel, field(*stat, 15) * per_tick) << found->first;
  }
  if (checked == 0) {
    GTEST_SKIP() << "no kernel thread whose files are held stayed idle, or the kernel keeps no processor times";
  }
}

// Where nothing else starts: the folders are listed again only after a
// process came, and one that ended is left out without a listing.
TEST(ProcProcessTablePidNamespace, FoldersAreListedAgainOnlyAfterAProcessCame) {
  const int failed = AsFirstProcessOfOwnPidNamespace([] {
    ProcProcessTable table;
    const auto pids = [&]() {
      std::set<pid_t> listed;
      for (const auto& listing : table.SnapshotProcesses().value_or(std::vector<ProcessListing>{})) {
        if (listing.identity.pid > 0) listed.insert(listing.identity.pid);
      }
      return listed;
    };
    if (pids() != std::set<pid_t>{1} || table.FolderListings() != 1) return 1;
    if (pids() != std::set<pid_t>{1} || table.FolderListings() != 1) return 2;

    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pids() != std::set<pid_t>{1, sleeper} || table.FolderListings() != 2) return 3;
    if (pids() != std::set<pid_t>{1, sleeper} || table.FolderListings() != 2) return 4;

    ::kill(sleeper, SIGKILL);
    if (::waitpid(sleeper, nullptr, 0) != sleeper) return 5;
    if (pids() != std::set<pid_t>{1} || table.FolderListings() != 2) return 6;
    if (pids() != std::set<pid_t>{1} || table.FolderListings() != 2) return 7;
    return 0;
  });
  if (failed == 100) GTEST_SKIP() << "no pid namespace or procfs of our own here";
  EXPECT_EQ(failed, 0) << "the step that failed";
}

TEST(ProcProcessTableMissing, NoProcfsGivesNoSnapshot) {
  ProcProcessTable table("/nonexistent/proc");
  EXPECT_FALSE(table.SnapshotProcesses());
  EXPECT_EQ(table.LogicalProcessorCount(), 0u);
}

TEST(DrmGpuClientsTest, ListsRenderingAdaptersOnly) {
  DrmGpuClients clients(Fixture() / "sys", Fixture() / "proc");
  auto adapters = clients.ListAdapters();
  ASSERT_EQ(adapters.size(), 1u);  // card1 is the firmware frame buffer, the connector no card
  EXPECT_EQ(adapters[0].card, "card0");
  EXPECT_EQ(adapters[0].pci_address, "0000:00:02.0");
  EXPECT_EQ(adapters[0].driver, "i915");
}

TEST(DrmGpuClientsTest, CountsADuplicatedClientOnceAndSkipsOtherDescriptors) {
  DrmGpuClients clients(Fixture() / "sys", Fixture() / "proc");
  auto process = clients.ReadProcessClients(42);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->name, "Unknown");
  ASSERT_EQ(process->clients.size(), 2u);  // fds 3 and 4 share client 19; fd 5 is another device
  const GpuClientUsage& client = process->clients[0];
  EXPECT_EQ(client.client_id, "19");
  EXPECT_EQ(client.pci_address, "0000:00:02.0");
  EXPECT_EQ(client.engine_busy_ns.at("render"), 2433298700u);
  EXPECT_FALSE(client.engine_busy_ns.contains("capacity-video"));
  EXPECT_EQ(client.dedicated_bytes, 2u << 20);      // local0, total preferred
  EXPECT_EQ(client.shared_bytes, 5112u * 1024);     // system0, total preferred over resident
  EXPECT_EQ(process->clients[1].dedicated_bytes, 1ull << 30);
  EXPECT_FALSE(clients.ReadProcessClients(1));  // descriptors not readable
}

TEST(DrmGpuClientsTest, MemoryRegionsByKind) {
  struct Case {
    const char* region;
    std::optional<GpuMemoryKind> kind;
  } cases[] = {{"vram", GpuMemoryKind::kDedicated},  {"local0", GpuMemoryKind::kDedicated},
               {"gtt", GpuMemoryKind::kShared},      {"system0", GpuMemoryKind::kShared},
               {"cpu", GpuMemoryKind::kShared},      {"stolen-system0", GpuMemoryKind::kShared},
               {"purgeable", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ClassifyGpuMemoryRegion(c.region), c.kind) << c.region;
}

TEST(FileHashingTest, DigestsOfKnownContent) {
  TempFolder folder;
  WriteFile(folder.path() / "empty", "");
  WriteFile(folder.path() / "abc", "abc");
  EXPECT_EQ(Sha256OfFile(folder.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256OfFile(folder.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Md5OfFile(folder.path() / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(Sha256OfFile(folder.path() / "missing"));
}

// A dpkg database in a temporary folder that lists files of that folder.
class PackageTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = folder_.path() / "usr" / "bin" / "tool";
    WriteFile(tool_, "abc");
    const std::string relative = tool_.string().substr(1);
    WriteFile(folder_.path() / "dpkg" / "info" / "toolbox:amd64.md5sums",
              "d41d8cd98f00b204e9800998ecf8427e  usr/share/doc/toolbox/README\n"
              "900150983cd24fb0d6963f7d28e17f72  " + relative + "\n");
    WriteFile(folder_.path() / "dpkg" / "info" / "toolbox:amd64.list", "/" + relative + "\n");
    WriteFile(folder_.path() / "dpkg" / "status",
              "Package: other\nMaintainer: Someone <a@b>\n\n"
              "Package: toolbox\nStatus: install ok installed\nMaintainer: Intel Graphics Team <x@y>\n\n");
  }

  TempFolder folder_;
  fs::path tool_;
};

TEST_F(PackageTrustTest, OwnedIntactFileNamesItsPackageAndMaintainer) {
  PackageTrust trust(folder_.path() / "dpkg");
  auto owner = trust.FindOwner(tool_);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->package, "toolbox");
  EXPECT_EQ(owner->maintainer, "Intel Graphics Team <x@y>");
  EXPECT_TRUE(owner->intact);
}

TEST_F(PackageTrustTest, ChangedFileIsOwnedButNotIntact) {
  WriteFile(tool_, "abd");
  auto owner = PackageTrust(folder_.path() / "dpkg").FindOwner(tool_);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(owner->intact);
}

TEST_F(PackageTrustTest, UnlistedFileAndMissingDatabaseHaveNoOwner) {
  WriteFile(folder_.path() / "other", "abc");
  EXPECT_FALSE(PackageTrust(folder_.path() / "dpkg").FindOwner(folder_.path() / "other"));
  EXPECT_FALSE(PackageTrust(folder_.path() / "none").FindOwner(tool_));
}

// Packages still record many programs as bin/x while the kernel reports
// /usr/bin/x on a merged-/usr system; this machine's database shows it.
TEST(PackageTrustMachineTest, MergedUsrPathFindsTheRecordedName) {
  const std::string sums = brenmoor::testing::ReadFile("/var/lib/dpkg/info/coreutils.md5sums");
  if (sums.find("  bin/ls\n") == std::string::npos || !fs::exists("/usr/bin/ls")) {
    GTEST_SKIP() << "coreutils does not record bin/ls here";
  }
  auto owner = PackageTrust().FindOwner("/usr/bin/ls");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->package, "coreutils");
}

class ClamScannerTest : public ::testing::Test {
 protected:
  // A stand-in scanner that exits with `code`.
  fs::path Scanner(int code) {
    const fs::path program = folder_.path() / ("clamscan" + std::to_string(code));
    WriteFile(program, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    chmod(program.c_str(), 0755);
    return program;
  }
  // A file held open, as the checks hold the one they scan.
  const OpenedFile& Held(const std::string& content = "content") {
    WriteFile(folder_.path() / "held", content);
    held_ = OpenRegularFile(folder_.path() / "held");
    EXPECT_TRUE(held_);
    return *held_;
  }
  int HeldFd() const { return held_->descriptor.get(); }
  TempFolder folder_;
  std::optional<OpenedFile> held_;
};

TEST_F(ClamScannerTest, ExitCodesGiveTheVerdict) {
  struct Case {
    int code;
    ScanResult result;
  } cases[] = {{0, ScanResult::kClean}, {1, ScanResult::kDetected}, {2, ScanResult::kUnavailable}};
  Held();
  for (const Case& c : cases) {
    auto scanner = MakeClamScanner(SystemRuntime(), Scanner(c.code));
    EXPECT_EQ(scanner->ScanOpenedFile(HeldFd(), StopSignal::Never()), c.result) << c.code;
  }
  auto missing = MakeClamScanner(SystemRuntime(), folder_.path() / "no-such-scanner");
  EXPECT_EQ(missing->ScanOpenedFile(HeldFd(), StopSignal::Never()), ScanResult::kUnavailable);
}

// The scanner is given the held file as its standard input ("-"), never a
// name it would open again itself, and reads it from the start each time.
TEST_F(ClamScannerTest, TheScannerReadsTheHeldFileFromItsStart) {
  const fs::path program = folder_.path() / "clamscan";
  WriteFile(program,
            "#!/bin/sh\n"
            "[ \"$*\" = \"--no-summary --stdout -\" ] || exit 2\n"
            "[ \"$(cat)\" = \"infected bytes\" ] && exit 1\n"
            "exit 0\n");
  chmod(program.c_str(), 0755);
  auto scanner = MakeClamScanner(SystemRuntime(), program);
  Held("infected bytes");
  fs::remove(folder_.path() / "held");  // no name leads to it any more
  EXPECT_EQ(scanner->ScanOpenedFile(HeldFd(), StopSignal::Never()), ScanResult::kDetected);
  EXPECT_EQ(scanner->ScanOpenedFile(HeldFd(), StopSignal::Never()), ScanResult::kDetected);
  Held("clean bytes");
  EXPECT_EQ(scanner->ScanOpenedFile(HeldFd(), StopSignal::Never()), ScanResult::kClean);
}

// Run as root: a scanner that another account could replace, or one named
// without its folder (found on a search path), is never started.
TEST_F(ClamScannerTest, RunsNoScannerOthersCouldReplace) {
  const fs::path program = Scanner(1);
  Held();
  chmod(program.c_str(), 0757);
  EXPECT_EQ(MakeClamScanner(SystemRuntime(), program)->ScanOpenedFile(HeldFd(), StopSignal::Never()),
            ScanResult::kUnavailable);
  chmod(program.c_str(), 0755);
  EXPECT_EQ(MakeClamScanner(SystemRuntime(), program)->ScanOpenedFile(HeldFd(), StopSignal::Never()),
            ScanResult::kDetected);
  EXPECT_EQ(MakeClamScanner(SystemRuntime(), program.filename())->ScanOpenedFile(HeldFd(), StopSignal::Never()),
            ScanResult::kUnavailable);
}

TEST_F(ClamScannerTest, StopEndsAScanInProgress) {
  const fs::path program = folder_.path() / "slow";
  WriteFile(program, "#!/bin/sh\nexec sleep 30\n");
  chmod(program.c_str(), 0755);
  StopSignal stop;
  stop.Request();
  auto scanner = MakeClamScanner(SystemRuntime(), program);
  Held();
  EXPECT_EQ(scanner->ScanOpenedFile(HeldFd(), stop), ScanResult::kUnavailable);
}

TEST(FolderRolesTest, LinuxFoldersOfEachRole) {
  struct Case {
    const char* path;
    FolderRole role;
    bool in;
  } cases[] = {
      {"/tmp/x/tool", FolderRole::kTemporary, true},      {"/var/tmp/tool", FolderRole::kTemporary, true},
      {"/dev/shm/tool", FolderRole::kTemporary, true},    {"/usr/lib/tmp/tool", FolderRole::kTemporary, false},
      {"/home/ann/downloads/t", FolderRole::kDownloads, true}, {"/root/downloads/t", FolderRole::kDownloads, true},
      {"/opt/downloads/t", FolderRole::kDownloads, false}, {"/home/downloads/t", FolderRole::kDownloads, false},
      {"/home/ann/desktop/t", FolderRole::kDesktop, true}, {"/home/ann/public/t", FolderRole::kPublic, true},
      {"/usr/bin/ls", FolderRole::kSystem, true},         {"/usr/lib/systemd/systemd", FolderRole::kSystem, true},
      {"/usr/local/bin/x", FolderRole::kSystem, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInFolderOfRole(c.path, c.role), c.in) << c.path;
  EXPECT_TRUE(IsCommandShell("bash"));
  EXPECT_FALSE(IsCommandShell("bashful"));
}

TEST(DnsNamesTest, ASha256LabelCannotBeAsked) {
  const std::string hash(64, 'a');
  EXPECT_FALSE(IsQueryableName(hash + ".example.org"));
  EXPECT_TRUE(IsQueryableName(std::string(63, 'a') + ".example.org"));
  EXPECT_FALSE(IsQueryableName("a..b"));
  EXPECT_FALSE(IsQueryableName(""));
}

}  // namespace
}  // namespace brenmoor::platform
