#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Core/service-engine/workers/worker_services.h"
#include "Core/service-engine/workers/worker_timing.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Workers {

using brenmoor::platform::Runtime;

// The bodies of the six background threads. Each runs its periodic job until
// StopRequested is set, waiting and reading the clock on `runtime`, logs on
// component ServiceMain and lets no exception out: a failed job is logged and
// the loop goes on, and anything else that escapes the loop is logged as
// fatal and ends that thread alone.
void SmartThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept;
void BaselineThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept;
void DbCleanupThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept;
void AggregationThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept;
void AlertThread(Runtime& runtime, const WorkerTiming& timing) noexcept;
// `software_db` must outlive the thread.
void SoftwareMonitorThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services,
                           SystemMonitoring::SystemMonitorThreadSafe& software_db) noexcept;

// The names the six threads are started under, in start order.
inline constexpr const char* kWorkerThreadNames[] = {"smart",       "baseline", "db-cleanup",
                                                      "aggregation", "alert",    "software-mon"};

// The six worker threads of one run of the service host, started on
// `runtime`.
class WorkerThreads {
 public:
  explicit WorkerThreads(std::shared_ptr<Runtime> runtime, WorkerTiming timing = {},
                         WorkerServices services = ProductionWorkerServices());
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
  void Launch(const char* name, std::function<void()> body);

  const std::shared_ptr<Runtime> runtime_;
  const WorkerTiming timing_;
  const WorkerServices services_;
  std::vector<brenmoor::platform::RuntimeThread> threads_;
  bool started_ = false;
};

}  // namespace Brenmoor::Workers
