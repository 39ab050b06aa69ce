#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/pdh/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_security.h"
#include "Core/hardware-monitoring/process-monitoring/process_sources.h"
#include "Core/hardware-monitoring/records/process_info.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/runtime.h"
#include "Platform/runtime/runtime_worker.h"

namespace brenmoor::hardware {

// Every running process with its CPU, memory, GPU and network use, in five
// sorted views, each process with its security status.
//
// Update runs on one thread at a time (its owner serialises the calls);
// the view getters may be called from any thread at any time. Shutdown and
// the destructor run when no Update and no getter is in progress.
class ProcessMonitor {
 public:
  struct Options {
    std::shared_ptr<platform::Runtime> runtime;          // null: the system runtime
    std::shared_ptr<platform::ProcessTable> processes;   // null: this machine's
    // Each makes one sub-monitor at Initialize (which then initialises it);
    // null functions make this machine's, a null result counts as a
    // sub-monitor that failed to initialise.
    std::function<std::unique_ptr<PDHMonitor>()> make_pdh_monitor;
    std::function<std::unique_ptr<D3DKMTGpuMonitor>()> make_gpu_monitor;
    // The per-process network monitor (null function: this machine's); a
    // null result leaves every network figure 0.
    std::function<std::unique_ptr<ProcessNetworkSource>()> make_network_monitor;
    // The services of service hosts; null: none can be listed.
    std::shared_ptr<ServiceHostDirectory> services;
    // What the security verifier checks with; empty: this machine's.
    std::optional<ExecutableCheckSources> checks;
    // The service's stop, seen from the monitor's first scan on: once it is
    // requested, a scan in progress ends at its next process and no other
    // runs, so that a stop during start-up does not wait for the scan of
    // every process that Initialize makes.
    platform::StopSignal stop;
  };

  // One process of the table.
  struct ProcessEntry {
    // The process as opened; empty when it cannot be (the pseudo-processes).
    std::optional<platform::ProcessIdentity> handle;
    std::string name;
    std::string path;
    // The name the process table gave: an exec keeps the pid and start time
    // but changes it, and the entry is then named afresh.
    std::string listed_name;
    std::uint32_t parent_pid = 0;
    std::string parent_name;
    double cpu_percent = 0.0;
    std::uint64_t working_set_mb = 0;
    std::uint64_t private_mb = 0;
    std::uint64_t private_working_set_mb = 0;
    double gpu_percent = 0.0;
    double gpu_memory_mb = 0.0;
    double gpu_committed_mb = 0.0;
    std::string gpu_engine;
    std::uint64_t last_kernel_time = 0;  // 100-ns units
    std::uint64_t last_user_time = 0;    // 100-ns units
    platform::SteadyTime last_sample_time{};
    // The processor times the last refresh listed the process with, and when
    // they were read; a CPU pass of the same cycle measures from them.
    std::optional<platform::ProcessCpuTimes> listed_times;
    platform::SteadyTime listed_times_at{};
  };

  // The process id of the "System interrupts" pseudo-process.
  static constexpr std::uint32_t kInterruptsPid = kInterruptsProcessId;

  ProcessMonitor();
  // Starts the security verifier's worker.
  explicit ProcessMonitor(Options options);
  ~ProcessMonitor();

  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Creates the sub-monitors, fills the table and runs the first Update.
  // Always true.
  bool Initialize();
  // One cycle: refreshes the table at most every 2 s, measures CPU (every
  // 1 s) and memory and GPU (every 1.5 s) in parallel, rebuilds the views.
  void Update();
  // Stops the sub-monitors, the measuring threads and the verifier; the
  // views stay readable.
  void Shutdown();
  // From any thread: while set, an Update in progress ends at its next
  // process (the table and the views stay as the last whole cycle left
  // them) and later ones do nothing, so that a shut-down does not wait for
  // a scan of every process. Cleared, updates run again.
  void SetStopRequested(bool stopped) { stop_requested_.store(stopped); }

  // Copies of the views, cut to `limit`; empty before the first Update.
  std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t limit) const;
  std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t limit) const;
  std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t limit) const;
  std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t limit) const;
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const;

  // "1h 5m 30s" for 3930 seconds.
  static std::string FormatGpuDuration(std::uint64_t seconds);
  static bool IsSuspiciousSvchostPath(const std::string& path);

 private:
  void RefreshProcessList();
  // Sets the entry's names and path from the listing and the executable.
  void NameEntry(ProcessEntry& entry, const platform::ProcessListing& listing);
  std::string GetServiceNamesForProcess(std::uint32_t pid);
  std::string GetServiceDetailsForProcess(std::uint32_t pid);
  void UpdateCpuUsage();
  // The processor times of a measured entry and their moment: those its
  // refresh listed, in a cycle that refreshed, or a read now.
  std::optional<std::pair<platform::ProcessCpuTimes, platform::SteadyTime>> TakeCpuTimes(ProcessEntry& entry);
  void UpdateMemoryUsage();
  void UpdateGpuUsage();
  void MergeViews();
  std::vector<ProcessInfo> BuildProcessList();
  // The security check of one record of the list.
  void JudgeRecord(ProcessInfo& info);
  std::vector<ProcessInfo> CopyView(const std::vector<ProcessInfo>& view, std::size_t limit) const;
  // SetStopRequested(true) or the service's stop.
  bool Stopping() const { return stop_requested_.load() || options_.stop.Requested(); }

  std::shared_ptr<platform::Runtime> runtime_;
  Options options_;

  std::vector<ProcessInfo> cpu_view_;
  std::vector<ProcessInfo> memory_view_;
  std::vector<ProcessInfo> gpu_view_;
  std::vector<ProcessInfo> disk_view_;
  std::vector<ProcessInfo> network_view_;
  bool views_ready_ = false;
  mutable std::mutex views_mutex_;  // guards the five views and views_ready_
  std::atomic<std::int32_t> update_count_{0};
  std::unordered_map<std::uint32_t, std::unique_ptr<ProcessEntry>> processes_;
  std::unique_ptr<PDHMonitor> pdh_monitor_;
  std::unique_ptr<D3DKMTGpuMonitor> gpu_monitor_;
  std::unique_ptr<ProcessNetworkSource> network_monitor_;
  std::unique_ptr<ProcessSecurityVerifier> security_verifier_;
  // Verdicts of processes without a path, by name; Update's thread only.
  struct NameVerdict {
    std::string status;
    std::string reason;
  };
  std::unordered_map<std::string, NameVerdict> name_verdicts_;
  std::uint32_t processor_count_ = 0;
  std::optional<platform::SteadyTime> last_list_refresh_;
  // When the last whole refresh began, on the steady clock and, read just
  // after it, on the boot clock that start times are counted on; empty
  // before the first and when the boot clock could not be read.
  struct RefreshMoment {
    platform::SteadyTime steady{};
    std::uint64_t boot_ticks = 0;
  };
  std::optional<RefreshMoment> last_refresh_moment_;
  // Set while the cycle's CPU pass follows a refresh of the same cycle: the
  // times that refresh read are then as fresh as a read of the pass.
  bool cpu_from_listing_ = false;
  std::optional<platform::SteadyTime> last_cpu_update_;
  std::optional<platform::SteadyTime> last_memory_update_;
  std::optional<platform::SteadyTime> last_gpu_update_;
  bool initialized_ = false;
  std::atomic<bool> stop_requested_{false};

  // The GPU pass of the cycles, on a thread that stays from the first cycle
  // to Shutdown; the CPU and memory passes run on the cycle's own thread
  // beside it. Declared last: it ends before anything its pass uses goes.
  platform::RuntimeWorker gpu_worker_;
};

}  // namespace brenmoor::hardware
