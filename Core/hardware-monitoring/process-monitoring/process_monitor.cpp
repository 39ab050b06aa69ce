#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"

#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "Core/hardware-monitoring/process-monitoring/network_process_source.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/logging/stop_waits.h"

namespace brenmoor::hardware {
namespace {

using namespace std::chrono_literals;

constexpr auto kListRefreshInterval = 2000ms;
constexpr auto kCpuInterval = 1000ms;
constexpr auto kMemoryInterval = 1500ms;
constexpr auto kGpuInterval = 1500ms;
constexpr std::int64_t kSlowCycleMs = 500;
constexpr int kCyclesPerDebugLine = 120;

// Milliseconds from `then` to `now`; a time point never set is as old as
// anything can be.
std::int64_t AgeMs(const std::optional<platform::SteadyTime>& then, platform::SteadyTime now) {
  if (!then) return INT32_MAX;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *then).count();
}

}  // namespace

ProcessMonitor::ProcessMonitor() : ProcessMonitor(Options{}) {}

ProcessMonitor::ProcessMonitor(Options options)
    : runtime_(options.runtime ? options.runtime : platform::SystemRuntime()),
      options_(std::move(options)),
      gpu_worker_(*runtime_, "proc-gpu") {
  if (!options_.processes) options_.processes = platform::MachineProcessTable();
  ProcessSecurityVerifier::Options verifier;
  verifier.runtime = runtime_;
  verifier.checks = options_.checks;
  if (!verifier.checks) {
    // The behaviour check looks at the same processes as the table.
    verifier.checks = MachineExecutableCheckSources(runtime_);
    verifier.checks->processes = options_.processes;
  }
  security_verifier_ = std::make_unique<ProcessSecurityVerifier>(std::move(verifier));
}

ProcessMonitor::~ProcessMonitor() {
  if (initialized_) Shutdown();
  security_verifier_.reset();
}

bool ProcessMonitor::Initialize() {
  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Starting initialization...");
  if (initialized_) {
    BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Already initialized");
    return true;
  }
  processor_count_ = options_.processes->LogicalProcessorCount();
  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Detected " + std::to_string(processor_count_) + " processors");

  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Creating PDH monitor...");
  pdh_monitor_ = options_.make_pdh_monitor ? options_.make_pdh_monitor() : std::make_unique<PDHMonitor>();
  if (pdh_monitor_ && pdh_monitor_->Initialize()) {
    BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] PDH monitor initialized successfully");
  } else {
    BRENMOOR_LOG(Sensors, Warn,
                 "[ProcessMonitor] PDH monitor failed to initialize - some process CPU data may be unavailable");
    pdh_monitor_.reset();
  }

  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Creating D3DKMT GPU monitor...");
  if (options_.make_gpu_monitor) {
    gpu_monitor_ = options_.make_gpu_monitor();
  } else {
    D3DKMTGpuMonitor::Options gpu;
    gpu.runtime = runtime_;
    gpu_monitor_ = std::make_unique<D3DKMTGpuMonitor>(std::move(gpu));
  }
  if (gpu_monitor_ && gpu_monitor_->Initialize()) {
    BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] D3DKMT GPU monitor initialized successfully");
  } else {
    // A machine without a graphics adapter is no fault of ours: once, at Debug.
    BRENMOOR_LOG(Sensors, Debug,
                 "[ProcessMonitor] D3DKMT GPU monitor failed to initialize - GPU data will be unavailable");
    gpu_monitor_.reset();
  }

  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Creating Network Process monitor...");
  if (options_.make_network_monitor) {
    network_monitor_ = options_.make_network_monitor();
  } else {
    NetworkProcessMonitorOptions network;
    network.runtime = runtime_;
    network_monitor_ = MakeNetworkProcessSource(std::move(network));
  }
  if (network_monitor_ && network_monitor_->Initialize()) {
    BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Network Process monitor initialized successfully");
  } else {
    BRENMOOR_LOG(Sensors, Warn,
                 "[ProcessMonitor] Network Process monitor failed to initialize - Network data will be unavailable");
    network_monitor_.reset();
  }

  // A stop already requested spares even the listing of the processes.
  if (!Stopping()) RefreshProcessList();
  initialized_ = true;
  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Performing initial update to populate views...");
  Update();
  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Initialized successfully");
  return true;
}

void ProcessMonitor::Update() {
  if (!initialized_ || Stopping()) return;
  const platform::SteadyTime start = runtime_->SteadyNow();
  const std::int32_t count = ++update_count_;
  const platform::SteadyTime now = runtime_->SteadyNow();

  bool refreshed = false;
  if (AgeMs(last_list_refresh_, now) >= kListRefreshInterval.count()) {
    RefreshProcessList();
    last_list_refresh_ = now;
    refreshed = true;
  }
  cpu_from_listing_ = refreshed;

  // Only the GPU pass, which asks the adapter, gets a thread of its own:
  // the CPU and memory passes read a few small files of each process and
  // run on this thread while the adapter answers, in place of waking a
  // thread for each every cycle and waiting for it.
  std::optional<platform::BackgroundTask<void>> gpu;
  const bool gpu_due = AgeMs(last_gpu_update_, now) >= kGpuInterval.count();
  if (gpu_due && gpu_monitor_) gpu = gpu_worker_.Run([this] { UpdateGpuUsage(); });
  // A pass that fails is simply due again at the next cycle.
  const auto run_pass = [&](std::optional<platform::SteadyTime>& last, auto interval, void (ProcessMonitor::*pass)()) {
    if (AgeMs(last, now) < interval.count() || Stopping()) return;
    try {
      (this->*pass)();
      last = now;
    } catch (...) {
    }
  };
  run_pass(last_cpu_update_, kCpuInterval, &ProcessMonitor::UpdateCpuUsage);
  run_pass(last_memory_update_, kMemoryInterval, &ProcessMonitor::UpdateMemoryUsage);
  if (gpu_due && !gpu_monitor_) {
    // With no adapter to ask, the pass only clears the figures.
    UpdateGpuUsage();
    last_gpu_update_ = now;
  }
  if (gpu) {
    try {
      gpu->Get();
      last_gpu_update_ = now;
    } catch (...) {
    }
  }

  // A cycle cut short by a stop leaves the views of the last whole one.
  if (Stopping()) return;
  MergeViews();

  const std::int64_t elapsed = AgeMs(start, runtime_->SteadyNow());
  if (elapsed > kSlowCycleMs) {
    BRENMOOR_LOG(Sensors, Warn,
                 "[ProcessMonitor] Update #" + std::to_string(count) + " took " + std::to_string(elapsed) +
                     "ms (parallel execution)");
  } else if (count % kCyclesPerDebugLine == 0) {
    BRENMOOR_LOG(Sensors, Debug,
                 "[ProcessMonitor] Update #" + std::to_string(count) + " completed in " + std::to_string(elapsed) +
                     "ms (parallel execution)");
  }
}

void ProcessMonitor::Shutdown() {
  if (!initialized_) return;
  // Each wait is named, so that a stop that runs out of time says which.
  {
    const Brenmoor::Logging::NamedStopWait named(*runtime_, "the process security check in progress");
    security_verifier_->Stop();
  }
  // Idle here: no cycle runs during a shut-down.
  {
    const Brenmoor::Logging::NamedStopWait named(*runtime_, "the process GPU pass");
    gpu_worker_.Stop();
  }
  // Identities hold nothing open: clearing the table releases everything.
  processes_.clear();
  if (pdh_monitor_) {
    pdh_monitor_->Close();
    pdh_monitor_.reset();
  }
  if (gpu_monitor_) {
    gpu_monitor_->Shutdown();
    gpu_monitor_.reset();
  }
  // Its destruction ends its threads.
  {
    const Brenmoor::Logging::NamedStopWait named(*runtime_, "the per-process network monitor's threads");
    std::unique_ptr<ProcessNetworkSource> network = std::move(network_monitor_);
    network.reset();
  }
  initialized_ = false;
  BRENMOOR_LOG(Sensors, Info, "[ProcessMonitor] Shutdown complete");
}

}  // namespace brenmoor::hardware
