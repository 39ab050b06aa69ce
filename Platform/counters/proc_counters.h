#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/counters/counters.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {

namespace proc_text {
class MissingPaths;
}

// The Linux counters: /proc/stat, /proc/meminfo, /proc/vmstat,
// /proc/diskstats, /proc/loadavg, /proc/uptime, /proc/sys/fs/file-nr and
// /proc/<pid>, with the CPU topology and cpufreq from sysfs. The topology is
// read once. Inside a collection scope (Platform/proc_text/collection_files.h)
// a query reads the scope's shared copy of each file, and a query collected
// again within the same collection keeps its values.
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

  // Executable links read rather than taken again, for tests.
  std::uint64_t ExecutablesRead() const;

  // The executable of each process of the last snapshot, by pid, with the
  // start time and kernel short name it was read under: a process keeps its
  // executable until it runs a new program, which renames it.
  struct KnownExecutable {
    std::uint64_t start_time = 0;
    std::string comm;
    std::optional<std::string> path;
  };
  struct Executables {
    std::mutex lock;
    std::unordered_map<std::uint32_t, KnownExecutable> known;  // under `lock`
    std::uint64_t reads = 0;                                   // under `lock`
  };

 private:
  Options options_;
  // The clock files found missing; on this object's runtime.
  std::shared_ptr<proc_text::MissingPaths> missing_;
  std::shared_ptr<Executables> executables_ = std::make_shared<Executables>();
};

}  // namespace brenmoor::platform
