#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/counters/proc_counters.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

// A /proc/<pid>/stat line; `comm` as the kernel prints it, between the
// parentheses.
std::string StatLine(int pid, const std::string& comm, int threads, long start_ticks) {
  std::string line = std::to_string(pid) + " (" + comm + ") S";
  // Fields 4..19, then num_threads (20), itrealvalue (21), starttime (22).
  for (int field = 4; field <= 19; ++field) line += " 0";
  line += " " + std::to_string(threads) + " 0 " + std::to_string(start_ticks) + " 0 0\n";
  return line;
}

TEST(ProcessSnapshotTest, ListsEveryProcessWithWhatCanBeRead) {
  TempFolder tree;
  const fs::path proc = tree.path() / "proc";
  const long ticks = sysconf(_SC_CLK_TCK);
  WriteFile(proc / "uptime", "1000.75 4000.00\n");

  // A user process: executable, open files and memory are readable. Its
  // name has blanks and a parenthesis, which must not shift the fields.
  const fs::path exe = tree.path() / "usr/bin/web server";
  WriteFile(exe, "");
  WriteFile(proc / "42/stat", StatLine(42, "web (ser) x", 7, 400 * ticks));
  WriteFile(proc / "42/status", "Name:\tweb\nThreads:\t7\nVmRSS:\t  20480 kB\nRssAnon:\t  10240 kB\nVmSwap:\t   1024 kB\n");
  fs::create_symlink(exe, proc / "42/exe");
  for (int fd = 0; fd < 3; ++fd) WriteFile(proc / "42/fd" / std::to_string(fd), "");

  // A kernel thread: no executable, no memory lines, no readable fd folder.
  WriteFile(proc / "2/stat", StatLine(2, "kthreadd", 1, 0));
  WriteFile(proc / "2/status", "Name:\tkthreadd\nThreads:\t1\n");

  // Gone between listing and reading, and entries that are not processes.
  fs::create_directories(proc / "77");
  fs::create_directories(proc / "net");
  WriteFile(proc / "self", "");

  ProcCounters counters({.proc_root = proc, .sys_root = tree.path() / "sys"});
  auto processes = counters.SnapshotProcesses();
  ASSERT_TRUE(processes.has_value());
  ASSERT_EQ(processes->size(), 2u);

  const ProcessEntry& kernel = (*processes)[0];
  EXPECT_EQ(kernel.pid, 2u);
  EXPECT_EQ(kernel.name, "kthreadd");
  EXPECT_EQ(kernel.image_path, "");
  EXPECT_EQ(kernel.thread_count, 1u);
  EXPECT_EQ(kernel.working_set_bytes, 0u);
  EXPECT_EQ(kernel.handle_count, 0u);
  EXPECT_EQ(kernel.uptime_seconds, 1000u);

  const ProcessEntry& web = (*processes)[1];
  EXPECT_EQ(web.pid, 42u);
  EXPECT_EQ(web.name, "web server");
  EXPECT_EQ(web.image_path, exe.string());
  EXPECT_EQ(web.thread_count, 7u);
  EXPECT_EQ(web.working_set_bytes, 20480u * 1024);
  EXPECT_EQ(web.private_bytes, (10240u + 1024u) * 1024);
  EXPECT_EQ(web.handle_count, 3u);
  EXPECT_EQ(web.uptime_seconds, 600u);
}

TEST(ProcessSnapshotTest, ReplacedExecutableKeepsItsPath) {
  TempFolder tree;
  const fs::path proc = tree.path() / "proc";
  WriteFile(proc / "5/stat", StatLine(5, "daemon", 1, 0));
  fs::create_symlink("/usr/sbin/daemon (deleted)", proc / "5/exe");
  ProcCounters counters({.proc_root = proc});
  auto processes = counters.SnapshotProcesses();
  ASSERT_TRUE(processes && processes->size() == 1);
  EXPECT_EQ((*processes)[0].image_path, "/usr/sbin/daemon");
  EXPECT_EQ((*processes)[0].name, "daemon");
}

}  // namespace
}  // namespace brenmoor::platform
