// The process monitor on this machine's /proc with a child that spins one
// thread: it shows in the CPU view with the share of the machine it got
// (about one processor's when the machine is not loaded), and leaves the
// view one cycle after it has ended. Processor time
// is real here, so the cycles are real seconds apart.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/fake_runtime.h"

namespace brenmoor::hardware {
namespace {

// The whole CPU view, however many processes run: a child that sleeps sits
// behind every busy one, and a busy machine runs thousands.
std::vector<ProcessInfo> Everything(const ProcessMonitor& monitor) {
  return monitor.GetTopCpuProcesses(std::numeric_limits<std::size_t>::max());
}

std::optional<ProcessInfo> Find(const std::vector<ProcessInfo>& view, std::uint32_t pid) {
  const auto found = std::find_if(view.begin(), view.end(), [pid](const ProcessInfo& p) { return p.pid == pid; });
  if (found == view.end()) return std::nullopt;
  return *found;
}

// The child's processor time in clock ticks, and when it was read.
std::pair<std::uint64_t, std::chrono::steady_clock::time_point> ChildTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  std::uint64_t user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return {user + system, std::chrono::steady_clock::now()};
}

TEST(LiveProcessMonitor, BusyChildShowsItsShareAndGoesOneCycleAfterItEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A packaged program, so that its verdict does not depend on where this
    // test binary was built (a checkout under /tmp runs from a temporary
    // folder, which the checks rightly distrust).
    ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  ProcessMonitor::Options options;
  options.runtime = platform::SystemRuntime();
  options.processes = platform::MachineProcessTable();
  options.make_network_monitor = [] { return std::unique_ptr<ProcessNetworkSource>(); };
  options.checks = ExecutableCheckSources{};
  ProcessMonitor monitor(options);
  ASSERT_TRUE(monitor.Initialize());

  const double one_processor = 100.0 / static_cast<double>(std::thread::hardware_concurrency());
  std::optional<ProcessInfo> busy;
  double measured = 0.0;  // the child's share by its own counters over the last cycle
  auto [ticks, at] = ChildTicks(child);
  for (int cycle = 0; cycle < 4; ++cycle) {
    platform::SystemRuntime()->Sleep(std::chrono::milliseconds(1100));
    monitor.Update();
    const auto [now_ticks, now] = ChildTicks(child);
    const double seconds = std::chrono::duration<double>(now - at).count();
    measured = static_cast<double>(now_ticks - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds *
               one_processor;
    ticks = now_ticks;
    at = now;
    busy = Find(Everything(monitor), static_cast<std::uint32_t>(child));
    if (busy && cycle > 0) break;
  }
  ASSERT_TRUE(busy) << "the child is not in the CPU view";
  // About one processor's share when the machine lets it spin; on a loaded
  // machine it gets less, and the view says what it got.
  EXPECT_NEAR(busy->cpu_percent, measured, std::max(2.0, measured * 0.35)) << "one processor: " << one_processor;
  if (measured > one_processor * 0.8) {
    EXPECT_NEAR(busy->cpu_percent, one_processor, one_processor * 0.35);
  }
  EXPECT_EQ(busy->security_status, "SAFE");
  EXPECT_FALSE(busy->path.empty());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The table is read afresh at most every 2 s: the next cycle after that.
  platform::SystemRuntime()->Sleep(std::chrono::milliseconds(2100));
  monitor.Update();
  EXPECT_FALSE(Find(Everything(monitor), static_cast<std::uint32_t>(child)));
  monitor.Shutdown();
}

// A child shell that execs another program keeps its pid and start time;
// the monitor must show the program that now runs, not the shell.
TEST(LiveProcessMonitor, ChildThatExecsIsShownAsTheNewProgram) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(go[0], 0);
    ::close(go[1]);
    ::execl("/bin/sh", "sh", "-c", "read line; exec /bin/sleep 60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(go[0]);
  const std::string shell = std::filesystem::canonical("/bin/sh").string();
  const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
  // Until the kernel shows `program` for the child, or the child has ended
  // (its program can no longer be read), however long that takes.
  const std::filesystem::path exe = "/proc/" + std::to_string(child) + "/exe";
  const auto await_program = [&exe](const std::string& program) {
    for (;;) {
      std::error_code error;
      const std::filesystem::path shown = std::filesystem::read_symlink(exe, error);
      if (error || shown == program) return;
      platform::SystemRuntime()->Sleep(std::chrono::milliseconds(1));
    }
  };
  await_program(shell);

  auto clock = std::make_shared<platform::FakeRuntime>();
  ProcessMonitor::Options options;
  options.runtime = clock;
  options.processes = platform::MachineProcessTable();
  options.make_network_monitor = [] { return std::unique_ptr<ProcessNetworkSource>(); };
  options.checks = ExecutableCheckSources{};
  ProcessMonitor monitor(options);
  ASSERT_TRUE(monitor.Initialize());
  auto before = Find(Everything(monitor), static_cast<std::uint32_t>(child));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->path, shell);

  ASSERT_EQ(::write(go[1], "\n", 1), 1);
  await_program(sleeper);
  clock->Advance(std::chrono::seconds(2));
  monitor.Update();
  const auto after = Find(Everything(monitor), static_cast<std::uint32_t>(child));
  ::close(go[1]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  monitor.Shutdown();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, std::filesystem::path(sleeper).filename().string());
  EXPECT_EQ(after->path, sleeper);
}

}  // namespace
}  // namespace brenmoor::hardware
