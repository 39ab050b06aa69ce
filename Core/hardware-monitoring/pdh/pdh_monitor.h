#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/counters/counters.h"

namespace brenmoor::hardware {

// Memory activity. Sizes in MB (2^20 bytes); rates per second.
struct PdhMemoryCounters {
  double page_faults_per_sec = 0.0;
  double cache_faults_per_sec = 0.0;
  double page_reads_per_sec = 0.0;
  double page_writes_per_sec = 0.0;
  double standby_cache_mb = 0.0;
  double modified_list_mb = 0.0;
  double available_mb = 0.0;
  double committed_mb = 0.0;
  double commit_limit_mb = 0.0;
  double paged_pool_mb = 0.0;
  double nonpaged_pool_mb = 0.0;
};

// Kernel activity of the whole machine.
struct PdhSystemCounters {
  std::int32_t handle_count = 0;
  std::int32_t thread_count = 0;
  double context_switches_per_sec = 0.0;
  double system_calls_per_sec = 0.0;
  double interrupt_time_percent = 0.0;
  double dpc_time_percent = 0.0;
  double privileged_time_percent = 0.0;
  // The processors' idle time (waiting for I/O included) over the interval
  // between the last two collections, as a share of the whole machine.
  double idle_time_percent = 0.0;
};

// One process of a snapshot. Whatever cannot be read stays 0 or empty.
struct PdhProcessSample {
  std::uint32_t pid = 0;
  std::string name;
  std::string path;
  double cpu_percent = 0.0;  // not measured here: always 0
  double working_set_mb = 0.0;
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
  double pagefile_mb = 0.0;
  std::uint32_t uptime_seconds = 0;
};

// System-wide memory and kernel-activity counters in one query, and a simple
// snapshot of the running processes. Each instance has its own query. No
// lock of its own: its owner serialises Collect and the getters.
class PDHMonitor {
 public:
  // Reads this machine's counters.
  PDHMonitor();
  // Reads the given counters (tests pass a FakeCounters or ProcCounters on a
  // fixture tree); null means this machine's.
  explicit PDHMonitor(std::shared_ptr<platform::PerformanceCounters> counters);
  ~PDHMonitor();

  PDHMonitor(const PDHMonitor&) = delete;
  PDHMonitor& operator=(const PDHMonitor&) = delete;

  // Opens the query, adds the counters and collects twice 100 ms apart so
  // that rate counters have values. False only when the query cannot be
  // opened.
  bool Initialize();

  // Samples every counter; false without a query or when sampling fails
  // (the getters then keep the values of the last good collection).
  bool Collect();

  // Values of the last collection; zeros without a query.
  PdhMemoryCounters GetMemoryCounters() const;
  PdhSystemCounters GetSystemCounters() const;

  // The running processes; `sort_by` "cpu" or "memory" sorts largest first,
  // any other key keeps the snapshot order. At most `max_count` samples (a
  // negative count keeps all).
  std::vector<PdhProcessSample> GetProcessSnapshot(int max_count, const std::string& sort_by) const;

  // Closes the query; later collections return false.
  void Close();

 private:
  class Impl;

  bool AddCounter(const std::string& path, platform::CounterHandle& counter);

  std::unique_ptr<Impl> impl_;
};

}  // namespace brenmoor::hardware
