#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/counters/counters.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {

// The Linux counters: /proc/stat, /proc/meminfo, /proc/vmstat,
// /proc/diskstats, /proc/loadavg, /proc/uptime, /proc/sys/fs/file-nr and
// /proc/<pid>, with the CPU topology and cpufreq from sysfs.
class ProcCounters final : public PerformanceCounters {
 public:
  struct Options {
    std::filesystem::path proc_root = "/proc";
    std::filesystem::path sys_root = "/sys";
    // Times the rate counters and waits in Pause; empty means SystemRuntime().
    std::shared_ptr<Runtime> runtime = {};
  };

  ProcCounters();
  explicit ProcCounters(Options options);

  std::unique_ptr<CounterQuery> OpenQuery() override;
  ProcessorLayout ReadProcessorLayout() override;
  std::optional<std::vector<ProcessEntry>> SnapshotProcesses() override;
  void Pause(std::chrono::milliseconds duration) override;

 private:
  Options options_;
};

}  // namespace brenmoor::platform
