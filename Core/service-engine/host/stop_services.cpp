#include <algorithm>
#include <chrono>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <string>

#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/host_state.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/shared-utils/src/logging/stop_waits.h"

namespace Brenmoor {

using Logging::LogLevel;

namespace {

// A wait of the shut-down that takes this long is logged at Warn.
constexpr std::chrono::milliseconds kLongStopWait{2000};
// The longest the database's queued writes are waited for.
constexpr std::chrono::milliseconds kDrainLimit{10000};

long long WholeMs(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Runs one shut-down step so that its failure is logged and the next step
// still runs: a stuck server must not cost the models, the session record or
// the queued database writes. The step is named while it runs, so that a
// stop that runs out of time says what it was doing.
template <typename Step>
void RunStep(Step&& step, const char* what, const char* failure, const char* unknown_failure) {
  try {
    std::optional<Logging::NamedStopWait> named;
    if (what != nullptr) named.emplace(*ServiceHostRuntime(), what);
    step();
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string(failure) + e.what());
  } catch (...) {
    LogHost(LogLevel::Error, unknown_failure);
  }
}

void JoinGrpcStartupThread() {
  RunStep([] { CurrentHost().grpc_startup.Join(); }, "the gRPC start-up thread", "Error joining gRPC thread: ",
          "Unknown error joining gRPC thread");
}

// A stop that comes while the telemetry host starts waits for its start-up
// thread: the log says so, and how long it took.
void AwaitGrpcStartupThread() {
  if (!CurrentHost().grpc_startup.Joinable()) return;
  LogHost(LogLevel::Info, "Stopping gRPC server: waiting for its start-up thread");
  brenmoor::platform::Runtime& runtime = *ServiceHostRuntime();
  const auto start = runtime.SteadyNow();
  JoinGrpcStartupThread();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime.SteadyNow() - start);
  LogHost(took >= kLongStopWait ? LogLevel::Warn : LogLevel::Info,
          "Stopping gRPC server: its start-up thread took " + std::to_string(took.count()) + " ms to end");
}

// The time left until `deadline`, never below zero.
std::chrono::nanoseconds Left(brenmoor::platform::Runtime& runtime, brenmoor::platform::SteadyTime deadline) {
  return std::max(deadline - runtime.SteadyNow(), brenmoor::platform::SteadyTime::duration::zero());
}

// Waits for the telemetry host's start-up thread and stops the host on a
// thread of its own, and waits for that at most the configured limit, and
// never past the time the saves need: its stop waits for the collector's
// cycle, the calls in progress and the hardware monitor's release, and none
// of that may hold back the save of the models, the session's end and the
// database. True when it stopped within the limit; otherwise it is waited
// for at the end of the shut-down, until the stop's time is up.
bool StopTelemetryServerWithinLimit(const std::shared_ptr<ServiceHostParts>& parts,
                                    brenmoor::platform::SteadyTime saves_begin) {
  HostState& host = CurrentHost();
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lock(host.lock);
    runtime = host.options.runtime;
    limit = host.options.grpc_stop_limit;
  }
  limit = std::min(limit, Left(*runtime, saves_begin));
  const brenmoor::platform::StopSignal stopped;
  host.grpc_stopped = stopped;
  try {
    host.grpc_stop = runtime->StartThread(kGrpcStopThreadName, [parts, stopped] {
      // The start-up thread may still be inside Start: let it finish
      // before the server is stopped and released.
      AwaitGrpcStartupThread();
      RunStep([&] { parts->StopTelemetryServer(); }, "the gRPC server's stop and release",
              "Error stopping gRPC server: ", "Unknown error stopping gRPC server");
      stopped.Request();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the stop runs here, as long as it takes.
    AwaitGrpcStartupThread();
    parts->StopTelemetryServer();
    stopped.Request();
    return true;
  }
  if (!runtime->WaitFor(limit, stopped)) {
    host.grpc_stop.Join();
    return true;
  }
  LogHost(LogLevel::Warn, "gRPC server not stopped after " + std::to_string(WholeMs(limit)) +
                              " ms; saving the models, the session and the database first. It waits for: " +
                              Logging::DescribeStopWaits(*runtime));
  return false;
}

void EndProcessForOverrun(const std::function<void(int)>& end_process, bool saved) {
  if (end_process) end_process(saved ? 0 : 1);
}

}  // namespace

void NoteStopBegan() {
  HostState& host = CurrentHost();
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  std::chrono::nanoseconds overrun;
  std::function<void(int)> end_process;
  brenmoor::platform::StopSignal over;
  {
    std::lock_guard lock(host.lock);
    if (host.stop_began) return;
    runtime = host.options.runtime;
    host.stop_began = runtime->SteadyNow();
    overrun = host.options.stop_overrun_limit;
    end_process = host.options.end_process;
    over = host.stop_over;
  }
  // The last resort: whatever wait no bound reached (a thread stuck in the
  // kernel, a destructor), the stop ends at this limit, saying what it
  // still waited for.
  try {
    brenmoor::platform::RuntimeThread guard =
        runtime->StartThread("stop-guard", [runtime, overrun, end_process, over] {
          if (!runtime->WaitFor(overrun, over)) return;
          const bool saved = CurrentHost().saves_done.load();
          LogHost(LogLevel::Error, "Stop not ended " + std::to_string(WholeMs(overrun)) +
                                       " ms after it was requested; ending the process now (models, session and "
                                       "database " + (saved ? "saved" : "NOT all saved") +
                                       "). Still waiting for: " + Logging::DescribeStopWaits(*runtime));
          EndProcessForOverrun(end_process, saved);
        });
    std::lock_guard lock(host.lock);
    host.stop_guard = std::move(guard);
  } catch (const std::system_error&) {
    // No thread to spare: the bounds of the steps still hold.
  }
}

bool StopLeftThreadsRunning() { return CurrentHost().threads_left_running.load(); }

void EndStopGuard() {
  HostState& host = CurrentHost();
  brenmoor::platform::StopSignal over;
  {
    std::lock_guard lock(host.lock);
    over = host.stop_over;
  }
  over.Request();
  host.stop_guard.Join();
}

void StopServices() {
  if (ServicesStopped.exchange(true)) {
    LogHost(LogLevel::Debug, "StopServices already executed; skipping duplicate call");
    return;
  }
  NoteStopBegan();
  HostState& host = CurrentHost();
  brenmoor::platform::SteadyTime deadline;
  brenmoor::platform::SteadyTime saves_begin;
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  {
    std::lock_guard lock(host.lock);
    runtime = host.options.runtime;
    deadline = *host.stop_began + host.options.stop_limit;
    saves_begin = deadline - host.options.stop_save_reserve;
  }
  LogHost(LogLevel::Info, "StopServices requested; beginning shutdown sequence...");
  LogHost(LogLevel::Info, "Stop: " + std::to_string(WholeMs(Left(*runtime, deadline))) +
                              " ms left of the stop's time");
  {
    std::function<void()> stopping;
    {
      std::lock_guard lock(host.lock);
      stopping = host.options.stopping;
    }
    if (stopping) {
      try {
        stopping();
      } catch (...) {
      }
    }
  }
  const std::shared_ptr<ServiceHostParts> parts = HostParts();

  try {
    parts->SuppressUpdateEvents();
  } catch (...) {
  }

  ClearKeepRunning();
  RequestStop();
  ServicesStarted.exchange(false);

  bool grpc_stop_pending = false;
  bool grpc_stop_started = false;
  RunStep(
      [&] {
        if (parts->HasTelemetryServer()) {
          LogHost(LogLevel::Info, "Stopping gRPC server...");
          grpc_stop_started = true;
          grpc_stop_pending = !StopTelemetryServerWithinLimit(parts, saves_begin);
          if (!grpc_stop_pending) LogHost(LogLevel::Info, "gRPC server stopped");
        }
      },
      // Its own thread names what it waits for.
      nullptr, "Error stopping gRPC server: ", "Unknown error stopping gRPC server");

  RunStep(
      [&] {
        if (parts->HasWebServer()) {
          LogHost(LogLevel::Info, "Stopping HTTP server...");
          parts->StopWebServer();
          LogHost(LogLevel::Info, "HTTP server stopped");
        }
      },
      "the HTTP server's stop (its requests in progress)", "Error stopping HTTP server: ",
      "Unknown error stopping HTTP server");

  // The telemetry host's stop joins its start-up thread itself.
  if (!grpc_stop_started) JoinGrpcStartupThread();
  // The stop request ends its wait at once; on its own thread (a stop it
  // requested itself) this only lets it go.
  RunStep([] { CurrentHost().watchdog.Join(); }, "the sensor watchdog", "Error joining the sensor watchdog: ",
          "Unknown error joining the sensor watchdog");

  RunStep([&] { parts->StopHealthEngine(); }, "the health engine's stop and the save of its models",
          "Failed to stop CHE: ", "Unknown error stopping CHE.");

  RunStep([&] { parts->EndSession(); }, "the end of the session record", "Failed to end active session: ",
          "Unknown error ending active session");

  RunStep(
      [&] {
        // The drain gets what is left of the stop's time, keeping a little
        // for the database's own shut-down.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Left(*runtime, deadline));
        const auto limit = std::clamp(left - std::chrono::milliseconds(1000), std::chrono::milliseconds(0), kDrainLimit);
        if (!parts->DrainDatabaseWrites(limit)) {
          LogHost(LogLevel::Warn, "Database write queue did not drain within " + std::to_string(limit.count()) +
                                      " ms; continuing shutdown");
        }
      },
      "the database's queued writes", "Failed while waiting for DB queue to drain: ",
      "Unknown error while waiting for DB queue to drain");

  RunStep([&] { parts->ShutDownDatabase(); }, "the database's shut-down", "Exception during database shutdown: ",
          "Unknown error during database shutdown");
  host.saves_done.store(true);

  if (grpc_stop_pending) {
    // Waited for until the stop's time is up: whatever it still holds must
    // not outlive the process's own objects, so a stop it never finishes
    // ends the process without releasing them.
    LogHost(LogLevel::Info, "Waiting for the gRPC server's stop to end (" +
                                std::to_string(WholeMs(Left(*runtime, deadline))) + " ms left)");
    if (runtime->WaitUntil(deadline, host.grpc_stopped)) {
      LogHost(LogLevel::Warn, "Stop: the gRPC server's stop did not end within the stop's time; the process ends "
                              "without it. It still waits for: " + Logging::DescribeStopWaits(*runtime));
      host.threads_left_running.store(true);
    } else {
      host.grpc_stop.Join();
      LogHost(LogLevel::Info, "gRPC server stopped");
    }
  }

  LogHost(LogLevel::Info, "StopServices completed.");
}

}  // namespace Brenmoor
