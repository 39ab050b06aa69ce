#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "Core/service-engine/workers/worker_services.h"
#include "Core/service-engine/workers/worker_timing.h"
#include "Core/system-monitoring/software_monitor.h"

namespace Brenmoor::Workers {

// The bodies of the six background threads. Each runs its periodic job until
// StopRequested is set, logs on component ServiceMain and lets no exception
// out: a failed job is logged and the loop goes on, and anything else that
// escapes the loop is logged as fatal and ends that thread alone.
void SmartThread(const WorkerTiming& timing, const WorkerServices& services) noexcept;
void BaselineThread(const WorkerTiming& timing, const WorkerServices& services) noexcept;
void DbCleanupThread(const WorkerTiming& timing, const WorkerServices& services) noexcept;
void AggregationThread(const WorkerTiming& timing, const WorkerServices& services) noexcept;
void AlertThread(const WorkerTiming& timing) noexcept;
// `software_db` must outlive the thread.
void SoftwareMonitorThread(const WorkerTiming& timing, const WorkerServices& services,
                           SystemMonitoring::SystemMonitorThreadSafe& software_db) noexcept;

// Starts a thread running `body`; throws std::system_error when it cannot.
using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

// The six worker threads of one run of the service host.
class WorkerThreads {
 public:
  explicit WorkerThreads(WorkerTiming timing = {}, WorkerServices services = ProductionWorkerServices(),
                         ThreadLauncher launch = {});
  // Joins whatever still runs, requesting the stop first, so that leaving a
  // scope early never meets a joinable thread.
  ~WorkerThreads();

  // Starts SMART, BASELINE, DB_CLEANUP, AGGREGATION, ALERT and then
  // SOFTWARE_MONITOR with `software_db`, which must outlive Join. When a
  // thread cannot be started, requests the stop, joins the threads already
  // started and rethrows. Starts nothing on a second call.
  void Start(SystemMonitoring::SystemMonitorThreadSafe& software_db);

  // Waits for every started thread; they end once StopRequested is set.
  void Join();

  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

 private:
  void Launch(std::function<void()> body);

  const WorkerTiming timing_;
  const WorkerServices services_;
  ThreadLauncher launch_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace Brenmoor::Workers
