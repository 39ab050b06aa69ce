// The process monitor on this machine's /proc with a child that spins one
// thread: it shows in the CPU view with about one processor's share of the
// machine, and leaves the view one cycle after it has ended. Processor time
// is real here, so the cycles are real seconds apart.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/process_table/process_table.h"

namespace brenmoor::hardware {
namespace {

std::optional<ProcessInfo> Find(const std::vector<ProcessInfo>& view, std::uint32_t pid) {
  const auto found = std::find_if(view.begin(), view.end(), [pid](const ProcessInfo& p) { return p.pid == pid; });
  if (found == view.end()) return std::nullopt;
  return *found;
}

TEST(LiveProcessMonitor, BusyChildTopsTheCpuViewAndGoesOneCycleAfterItEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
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
  std::vector<ProcessInfo> view;
  for (int cycle = 0; cycle < 4; ++cycle) {
    platform::SystemRuntime()->Sleep(std::chrono::milliseconds(1100));
    monitor.Update();
    view = monitor.GetTopCpuProcesses(1000);
    busy = Find(view, static_cast<std::uint32_t>(child));
    if (busy && busy->cpu_percent > one_processor * 0.7) break;
  }
  ASSERT_TRUE(busy) << "the child is not in the CPU view";
  // Other work on this machine (tests beside this one, builds) may be ahead
  // of it: its own share is what is checked.
  EXPECT_NEAR(busy->cpu_percent, one_processor, one_processor * 0.5);
  EXPECT_EQ(busy->security_status, "SAFE");
  EXPECT_FALSE(busy->path.empty());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The table is read afresh at most every 2 s: the next cycle after that.
  platform::SystemRuntime()->Sleep(std::chrono::milliseconds(2100));
  monitor.Update();
  EXPECT_FALSE(Find(monitor.GetTopCpuProcesses(1000), static_cast<std::uint32_t>(child)));
  monitor.Shutdown();
}

}  // namespace
}  // namespace brenmoor::hardware
