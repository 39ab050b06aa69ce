/*
 * Runs the service's periodic background jobs on threads of their own and owns those threads from
 * start to join. Four of the bodies share one pattern: read the steady clock, run the job if its
 * period has passed, then sleep in a single wait until the next due time; the alert thread only
 * idles, and the software monitor waits a fixed time after each check. The bodies use the runtime,
 * timing and services held by WorkerThreads, so they must be joined before it goes. Join does not
 * ask for the stop itself: without a request it waits on.
 */
#include "Core/service-engine/workers/worker_threads.h"

#include "Core/shared-utils/src/logging/stop_waits.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/workers/interruptible_sleep.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Workers {
namespace {

using Logging::LogLevel;

// Logging must never end a worker thread: a line that cannot be written is
// dropped.
void Log(LogLevel level, const std::string& text,
         const std::source_location& location = std::source_location::current()) noexcept {
  try {
    if (Logging::ShouldLog(level)) {
      Logging::Logger::GetInstance().Log(Logging::LogComponent::ServiceMain, level, text, location);
    }
  } catch (...) {
  }
}

// Logs `prefix` followed by `detail` at ERROR, even when composing the text
// fails.
void LogError(const char* prefix, const char* detail = "",
              const std::source_location& location = std::source_location::current()) noexcept {
  try {
    // The location was taken at LogError's caller by the default argument; handing it on keeps the
    // log line pointing there and not at this helper.
    Log(LogLevel::Error, std::string(prefix) + detail, location);
  } catch (...) {
  }
}

// Up to `steps` steps, leaving early once the service is stopping.
void Wait(Runtime& runtime, const WorkerTiming& timing, int steps) { InterruptibleSleep(runtime, steps, timing.step); }

// The whole steps until `due` (at least one) in a single wait that the stop
// request ends: a thread with nothing to do until then need not wake every
// step to find that out.
void WaitStepsUntil(Runtime& runtime, const WorkerTiming& timing, brenmoor::platform::SteadyTime due) {
  const auto left = due - runtime.SteadyNow();
  // A step of zero or less would make the division below fail or run backwards, so one nanosecond
  // takes its place.
  const auto step = timing.step.count() > 0 ? timing.step : WorkerTiming::Duration(1);
  // Rounds up by adding a step less one nanosecond before dividing: with a 1 s step, 59.2 s left
  // gives 60 steps and exactly 60 s gives 60 too, so the planned wait does not end short of `due`.
  // A due time already past gives zero or less, which becomes one step; a job that overran its
  // period therefore cannot make its loop spin.
  const auto steps = std::max<WorkerTiming::Duration::rep>(1, (left + step - WorkerTiming::Duration(1)) / step);
  runtime.WaitFor(step * steps, ServiceStopSignal());
}

// The wait before BASELINE's first run and ALERT's idling.
void InitialWait(Runtime& runtime, const WorkerTiming& timing) {
  // With the defaults this is five waits of 60 one-second steps, 300 s in all. A stop during the
  // second wait ends that wait, and the test here then skips the other three.
  for (int i = 0; i < timing.initial_wait_calls && !ServiceStopping(); ++i) {
    Wait(runtime, timing, timing.steps_per_initial_wait_call);
  }
}

// Catches whatever escapes a thread's loop, so it ends that thread only.
template <typename Body>
void RunGuarded(const char* fatal_prefix, const char* unknown_text, Body&& body) noexcept {
  // An exception that left a thread's function would end the whole process. The handlers below
  // cannot throw in turn, because LogError is noexcept.
  try {
    body();
  } catch (const std::exception& e) {
    LogError(fatal_prefix, e.what());
  } catch (...) {
    LogError(unknown_text);
  }
}

// One collection: read the disks, store them, then pass them to the health engine. Exceptions are
// left to SmartThread, which logs them and keeps its schedule.
void CollectAndStoreSmartData(const WorkerServices& services) {
  const std::vector<Database::DiskSmartData> disks = services.collect_smart_data();
  const std::string count = std::to_string(disks.size());
  Log(LogLevel::Info, "[SMART] Collected data for " + count + " disks");
  if (disks.empty()) return;

  Log(LogLevel::Info, "[SMART] Storing to database (safe mode)...");
  const Database::DbResult result = services.store_smart_data(disks);
  if (!result.success) {
    Log(LogLevel::Error, "[SMART] Failed to store: " + result.error);
    // A failed store also skips the analysis, so the health engine is not given readings whose
    // storing was reported as failed.
    return;
  }
  Log(LogLevel::Info, "[SMART] Successfully stored " + std::to_string(result.rows_affected) + " disk records");
  Log(LogLevel::Info, "SMART data collected for " + count + " disks");
  for (const auto& disk : disks) {
    // A disk whose counters its source did not give has nothing for the
    // failure analysis; zeros in their place would read as a healthy disk.
    if (!disk.HasSectorCounters()) continue;
    // The three dereferences rely on the check above; on an empty optional they would be undefined
    // behaviour. The CRC count has its own fallback: a missing one is passed as 0.
    services.process_smart_data(disk.drive_letter, *disk.reallocated_sectors, *disk.pending_sectors,
                                *disk.uncorrectable_errors, disk.crc_errors.value_or(0), disk.power_on_hours,
                                disk.power_cycles, disk.temperature_celsius);
  }
  Log(LogLevel::Info, "[SMART] Data sent to CHE for analysis");
}

void RecalculateBaselines(const WorkerServices& services) {
  Log(LogLevel::Info, "[BASELINE] Starting recalculation (safe mode)...");
  const Database::DbResult result = services.recalculate_baselines();
  if (result.success) {
    Log(LogLevel::Info, "Performance baselines recalculated successfully");
    Log(LogLevel::Info, "[BASELINE] Successfully recalculated");
  } else {
    Log(LogLevel::Error, "[BASELINE] Failed: " + result.error);
    Log(LogLevel::Error, "Failed to recalculate baselines: " + result.error);
  }
}

// Only a successful result that changed rows is worth a line; zero counts
// and failed results stay silent.
void LogRowsChanged(const Database::DbResult& result, const char* prefix, const char* suffix) {
  if (result.success && result.rows_affected > 0) {
    Log(LogLevel::Info, prefix + std::to_string(result.rows_affected) + suffix);
  }
}

}  // namespace

void SmartThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept {
  RunGuarded("[SMART] FATAL: Thread exception: ", "[SMART] FATAL: Unknown thread exception", [&] {
    Log(LogLevel::Info, "[SMART] Thread started, waiting for first collection...");
    // Counting from now makes the first collection wait a full period, 300 s by default, instead
    // of running at start-up.
    auto last_run = runtime.SteadyNow();
    while (!StopRequested.load()) {
      const auto pass = runtime.SteadyNow();
      if (pass - last_run >= timing.smart_period) {
        Log(LogLevel::Info, "[SMART] Starting SMART data collection...");
        try {
          CollectAndStoreSmartData(services);
        } catch (const std::exception& e) {
          LogError("[SMART] ERROR: ", e.what());
          LogError("Failed to collect SMART data: ", e.what());
        } catch (...) {
          LogError("[SMART] CRITICAL: Unknown exception!");
        }
        // Set after success and failure alike, so a failed collection is tried again a period
        // later and not at once. It is the time from before the job: a collection that takes 20 s
        // of a 300 s period leaves 280 s to wait, and the starts keep their spacing.
        last_run = pass;
      }
      // A collection always completes; the wait between passes ends on the
      // stop.
      WaitStepsUntil(runtime, timing, last_run + timing.smart_period);
    }
  });
}

void BaselineThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept {
  RunGuarded("[BASELINE] FATAL: Thread exception: ", "[BASELINE] FATAL: Unknown thread exception", [&] {
    // The text gives the number of calls as minutes, which holds as long as one call lasts 60
    // one-second steps.
    Log(LogLevel::Info, "[BASELINE] Thread started, waiting " + std::to_string(timing.initial_wait_calls) +
                            " minutes before first calculation...");
    InitialWait(runtime, timing);
    // Empty until the first attempt, so the first calculation comes straight after the initial
    // wait and not an hour later.
    std::optional<brenmoor::platform::SteadyTime> last_run;
    // When StopRequested was set during the initial wait, the loop is not entered and no
    // calculation runs.
    while (!StopRequested.load()) {
      const auto pass = runtime.SteadyNow();
      if (!last_run || pass - *last_run >= timing.baseline_period) {
        try {
          RecalculateBaselines(services);
        } catch (const std::exception& e) {
          LogError("[BASELINE] ERROR: ", e.what());
          LogError("Failed to recalculate baselines: ", e.what());
        } catch (...) {
          LogError("[BASELINE] CRITICAL: Unknown exception!");
        }
        last_run = pass;
      }
      // last_run has a value here even if the job threw: the first pass enters the branch above,
      // which sets it after the handlers.
      WaitStepsUntil(runtime, timing, *last_run + timing.baseline_period);
    }
  });
}

void DbCleanupThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept {
  RunGuarded("[DB_CLEANUP] FATAL: Thread exception: ", "[DB_CLEANUP] FATAL: Unknown thread exception", [&] {
    Log(LogLevel::Info, "[DB_CLEANUP] Thread started, will clean old telemetry data every minute...");
    auto last_run = runtime.SteadyNow();
    while (!StopRequested.load()) {
      const auto pass = runtime.SteadyNow();
      if (pass - last_run >= timing.cleanup_period) {
        try {
          LogRowsChanged(services.clean_old_data(0), "[DB_CLEANUP] Cleaned ", " old telemetry records");
        } catch (const std::exception& e) {
          LogError("[DB_CLEANUP] ERROR: ", e.what());
        } catch (...) {
          // Not of the standard family: treated like one, so the clean-up
          // keeps its schedule.
          LogError("[DB_CLEANUP] ERROR: Unknown exception");
        }
        // A failed clean-up uses up its turn as well; the next attempt comes one period after this
        // pass.
        last_run = pass;
      }
      WaitStepsUntil(runtime, timing, last_run + timing.cleanup_period);
    }
  });
}

void AggregationThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services) noexcept {
  RunGuarded("[AGGREGATION] FATAL: Thread exception: ", "[AGGREGATION] FATAL: Unknown thread exception", [&] {
    Log(LogLevel::Info, "[AGGREGATION] Data aggregation thread started...");
    // One reading starts both schedules: by default the first minute run is due after 60 s and the
    // first daily run after 24 h.
    const auto start = runtime.SteadyNow();
    auto last_minute_run = start;
    auto last_daily_run = start;
    while (!StopRequested.load()) {
      const auto pass = runtime.SteadyNow();
      if (pass - last_minute_run >= timing.minute_aggregation_period) {
        // Each aggregation has its own handlers, so a minute run that fails does not keep a daily
        // run due in the same pass from happening.
        try {
          LogRowsChanged(services.aggregate_minute_data(), "[AGGREGATION] Minute: ", " metrics aggregated");
        } catch (const std::exception& e) {
          LogError("[AGGREGATION] Minute error: ", e.what());
        } catch (...) {
          LogError("[AGGREGATION] Minute error: Unknown exception");
        }
        last_minute_run = pass;
      }
      // Tested against the same clock reading as the minute run. When both are due, the minute run
      // goes first.
      if (pass - last_daily_run >= timing.daily_aggregation_period) {
        try {
          LogRowsChanged(services.aggregate_to_daily(), "[AGGREGATION] Daily: ", " metrics aggregated");
        } catch (const std::exception& e) {
          LogError("[AGGREGATION] Daily error: ", e.what());
        } catch (...) {
          LogError("[AGGREGATION] Daily error: Unknown exception");
        }
        last_daily_run = pass;
      }
      // Sleeps until the nearer of the two due times. After a minute run at 23 h 59 min 30 s, the
      // daily run is 30 s away and the minute run 60 s, so the wait is 30 s.
      WaitStepsUntil(runtime, timing,
                     std::min(last_minute_run + timing.minute_aggregation_period,
                              last_daily_run + timing.daily_aggregation_period));
    }
  });
}

void AlertThread(Runtime& runtime, const WorkerTiming& timing) noexcept {
  RunGuarded("[ALERT] FATAL: Thread exception: ", "[ALERT] FATAL: Unknown thread exception", [&] {
    Log(LogLevel::Info, "[ALERT] Thread started, waiting " + std::to_string(timing.initial_wait_calls) +
                            " minutes before first check...");
    InitialWait(runtime, timing);
    // Alerts are raised by the health engine; this thread only idles, woken
    // by nothing but the stop.
    while (!StopRequested.load()) WaitStepsUntil(runtime, timing, runtime.SteadyNow() + std::chrono::hours(24));
  });
}

void SoftwareMonitorThread(Runtime& runtime, const WorkerTiming& timing, const WorkerServices& services,
                           SystemMonitoring::SystemMonitorThreadSafe& software_db) noexcept {
  // Declared outside the guard so that the monitor is destroyed on every way
  // out, after the guard has logged why the thread ends.
  std::unique_ptr<SoftwareChangeMonitor> monitor;
  RunGuarded("[SOFTWARE_MONITOR] FATAL: Thread exception: ", "[SOFTWARE_MONITOR] FATAL: Unknown thread exception", [&] {
    Log(LogLevel::Info, "[SOFTWARE_MONITOR] Thread started");
    monitor = services.create_software_monitor(&software_db);
    // Ends in RunGuarded, which logs it as fatal; going on would call Initialize through a null
    // pointer.
    if (!monitor) throw std::runtime_error("software monitor could not be created");
    Log(LogLevel::Info, "[SOFTWARE_MONITOR] Monitor object created");

    try {
      monitor->Initialize();
    } catch (const std::exception& e) {
      LogError("[SOFTWARE_MONITOR] CRITICAL: Failed to initialize: ", e.what());
      // Leaves the guarded body only: the monitor, never started, is not told to stop, and is
      // destroyed when the thread function returns.
      return;
    } catch (...) {
      LogError("[SOFTWARE_MONITOR] CRITICAL: Unknown error during initialization");
      return;
    }
    Log(LogLevel::Info, "[SOFTWARE_MONITOR] Monitor initialized");

    try {
      monitor->StartMonitoring();
    } catch (const std::exception& e) {
      LogError("[SOFTWARE_MONITOR] CRITICAL: Failed to start monitoring: ", e.what());
      return;
    } catch (...) {
      LogError("[SOFTWARE_MONITOR] CRITICAL: Unknown error starting monitoring");
      return;
    }
    Log(LogLevel::Info, "[SOFTWARE_MONITOR] Monitoring started");

    // The first check runs at once. The wait then follows each check instead of counting from its
    // start, so with the default 30 one-second steps a check that takes 5 s puts the starts 35 s
    // apart.
    while (!StopRequested.load()) {
      try {
        const auto changes = monitor->CheckForChanges();
        if (!changes.empty()) {
          Log(LogLevel::Info, "[SOFTWARE_MONITOR] Detected " + std::to_string(changes.size()) + " software changes");
        }
      } catch (const std::exception& e) {
        LogError("[SOFTWARE_MONITOR] ERROR: ", e.what());
      }
      Wait(runtime, timing, timing.software_monitor_wait_steps);
    }

    // Guarded apart from the rest, so that trouble while stopping is logged as such and not as a
    // fatal error of the thread.
    try {
      monitor->StopMonitoring();
      Log(LogLevel::Info, "[SOFTWARE_MONITOR] Monitoring stopped cleanly");
    } catch (const std::exception& e) {
      LogError("[SOFTWARE_MONITOR] ERROR stopping monitor: ", e.what());
    } catch (...) {
      LogError("[SOFTWARE_MONITOR] Unknown error stopping monitor");
    }
  });
}

// A null runtime selects the system's. No thread runs yet: Start launches them.
WorkerThreads::WorkerThreads(std::shared_ptr<Runtime> runtime, WorkerTiming timing, WorkerServices services)
    : runtime_(runtime ? std::move(runtime) : brenmoor::platform::SystemRuntime()),
      timing_(std::move(timing)),
      services_(std::move(services)) {}

WorkerThreads::~WorkerThreads() {
  // Checked first because RequestStop reaches beyond this object: it asks the whole service to
  // stop, which an owner that has already joined its threads must not trigger.
  bool running = false;
  for (const auto& thread : threads_) running = running || thread.Joinable();
  if (!running) return;
  // Only reached when the owner left without Join: the threads would run on
  // against a dead object.
  RequestStop();
  Join();
}

// If StartThread throws, nothing is added, so threads_ holds started threads only and Join can
// rely on that.
void WorkerThreads::Launch(const char* name, std::function<void()> body) {
  threads_.push_back(runtime_->StartThread(name, std::move(body)));
}

void WorkerThreads::Start(SystemMonitoring::SystemMonitorThreadSafe& software_db) {
  if (started_) return;
  // Set before the launches, so a Start that threw is not repeated by a second call on the same
  // object.
  started_ = true;
  // Room for all six in advance: push_back then needs no allocation that could fail after a thread
  // has started but before it is recorded.
  threads_.reserve(6);
  // The bodies capture this reference and `this`; both stay valid because the destructor joins the
  // threads before the members are destroyed.
  Runtime& runtime = *runtime_;
  try {
    Launch(kWorkerThreadNames[0], [this, &runtime] { SmartThread(runtime, timing_, services_); });
    Launch(kWorkerThreadNames[1], [this, &runtime] { BaselineThread(runtime, timing_, services_); });
    Launch(kWorkerThreadNames[2], [this, &runtime] { DbCleanupThread(runtime, timing_, services_); });
    Launch(kWorkerThreadNames[3], [this, &runtime] { AggregationThread(runtime, timing_, services_); });
    Launch(kWorkerThreadNames[4], [this, &runtime] { AlertThread(runtime, timing_); });
    Launch(kWorkerThreadNames[5],
           [this, &runtime, &software_db] { SoftwareMonitorThread(runtime, timing_, services_, software_db); });
  } catch (...) {
    // The threads already running must not outlive this object.
    RequestStop();
    // Must follow the stop request, without which the loops already running would not end and this
    // would block.
    Join();
    throw;
  }
}

// Joins in start order, so index i names the right thread. After a Start that failed part-way, the
// threads present are the first ones of the name list and still match.
void WorkerThreads::Join() {
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    // Named, so that a stop that runs out of time says which thread held it.
    const Logging::NamedStopWait named(*runtime_, std::string("the ") + kWorkerThreadNames[i] + " worker thread");
    threads_[i].Join();
  }
}

}  // namespace Brenmoor::Workers
