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
// Kept of the stop's time for the database's own shut-down (its last
// checkpoint and close), and before that for the session's end.
constexpr std::chrono::milliseconds kDatabaseShutDownReserve{1000};
constexpr std::chrono::milliseconds kSessionReserve{2000};
// Of the servers' time, kept by the telemetry host's stop for the web
// server's, so that the web server stops taking requests before the saves
// begin.
constexpr std::chrono::milliseconds kWebStopShare{1000};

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

// One server's stop, run on a thread of its own so that the shut-down can
// stop waiting for it and go on with the saves.
struct ServerStop {
  const char* server;       // "gRPC server", for the log
  const char* thread_name;  // the thread's name on the runtime
  const char* wait_name;    // what the stop waits for while it runs
  brenmoor::platform::RuntimeThread& thread;
  brenmoor::platform::StopSignal& stopped;
  std::function<void()> step;
};

// Runs `stop` on its thread and waits for it until `until`, and never past
// the time the saves need (`until` is at most the stop's saves_begin): a
// server's stop waits for the calls and requests in progress, and none of
// them may hold back the save of the models, the session's end and the
// database. True when it ended in time; otherwise it is waited for at the
// end of the shut-down, until the stop's time is up.
bool RunServerStopUntil(ServerStop stop, brenmoor::platform::SteadyTime until) {
  const std::shared_ptr<brenmoor::platform::Runtime> runtime = ServiceHostRuntime();
  const brenmoor::platform::StopSignal stopped;
  stop.stopped = stopped;
  try {
    stop.thread = runtime->StartThread(
        stop.thread_name, [step = stop.step, stopped, wait_name = stop.wait_name, server = stop.server] {
          RunStep(step, wait_name, (std::string("Error stopping ") + server + ": ").c_str(),
                  (std::string("Unknown error stopping ") + server).c_str());
          stopped.Request();
        });
  } catch (const std::system_error&) {
    // No thread to spare: the stop runs here, as long as it takes.
    stop.step();
    stopped.Request();
    return true;
  }
  const auto limit = Left(*runtime, until);
  if (!runtime->WaitFor(limit, stopped)) {
    stop.thread.Join();
    return true;
  }
  LogHost(LogLevel::Warn, std::string(stop.server) + " not stopped after " + std::to_string(WholeMs(limit)) +
                              " ms; saving the models, the session and the database first. It waits for: " +
                              Logging::DescribeStopWaits(*runtime));
  return false;
}

// Waits, at the end of the shut-down and until `deadline`, for a server's
// stop that did not end before the saves; true when it ended.
bool AwaitServerStop(const char* server, brenmoor::platform::RuntimeThread& thread,
                     const brenmoor::platform::StopSignal& stopped, brenmoor::platform::SteadyTime deadline) {
  brenmoor::platform::Runtime& runtime = *ServiceHostRuntime();
  LogHost(LogLevel::Info, std::string("Waiting for the ") + server + "'s stop to end (" +
                              std::to_string(WholeMs(Left(runtime, deadline))) + " ms left)");
  if (runtime.WaitUntil(deadline, stopped)) {
    // Whatever it still holds must not outlive the process's own objects,
    // so a stop it never finishes ends the process without releasing them.
    LogHost(LogLevel::Warn, std::string("Stop: the ") + server +
                                "'s stop did not end within the stop's time; the process ends without it. It "
                                "still waits for: " + Logging::DescribeStopWaits(runtime));
    return false;
  }
  thread.Join();
  LogHost(LogLevel::Info, std::string(server) + " stopped");
  return true;
}

void EndProcessForOverrun(const std::function<void(int)>& end_process, bool saved) {
  if (end_process) end_process(saved ? 0 : 1);
}

}  // namespace

void NoteStopBegan(std::optional<brenmoor::platform::SteadyTime> requested_at) {
  HostState& host = CurrentHost();
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  std::chrono::nanoseconds overrun;
  brenmoor::platform::SteadyTime overrun_at;
  std::function<void(int)> end_process;
  brenmoor::platform::StopSignal over;
  {
    std::lock_guard lock(host.lock);
    if (host.stop_began) return;
    runtime = host.options.runtime;
    const auto now = runtime->SteadyNow();
    host.stop_began = requested_at ? std::min(*requested_at, now) : now;
    overrun = host.options.stop_overrun_limit;
    overrun_at = *host.stop_began + overrun;
    end_process = host.options.end_process;
    over = host.stop_over;
  }
  // The last resort: whatever wait no bound reached (a thread stuck in the
  // kernel, a destructor), the stop ends at this limit, saying what it
  // still waited for.
  try {
    brenmoor::platform::RuntimeThread guard =
        runtime->StartThread("stop-guard", [runtime, overrun, overrun_at, end_process, over] {
          if (!runtime->WaitUntil(overrun_at, over)) return;
          const bool saved = CurrentHost().saves_done.load();
          // The saves' steps ran, but a step that ran is not a save that
          // was written.
          const char* outcome = !saved                                 ? "NOT all saved"
                                : CurrentHost().saves_failed.load() ? "NOT all saved: a save failed, as logged before"
                                                                      : "saved";
          LogHost(LogLevel::Error, "Stop not ended " + std::to_string(WholeMs(overrun)) +
                                       " ms after it was requested; ending the process now (models, session and "
                                       "database " + outcome + "). Still waiting for: " +
                                       Logging::DescribeStopWaits(*runtime));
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
  brenmoor::platform::SteadyTime writes_begin;
  brenmoor::platform::SteadyTime grpc_stop_until;
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  {
    std::lock_guard lock(host.lock);
    runtime = host.options.runtime;
    deadline = *host.stop_began + host.options.stop_limit;
    saves_begin = deadline - host.options.stop_save_reserve;
    writes_begin = deadline - host.options.stop_write_reserve;
    grpc_stop_until = std::min(saves_begin - kWebStopShare, runtime->SteadyNow() + host.options.grpc_stop_limit);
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
          grpc_stop_pending = !RunServerStopUntil(
              {"gRPC server", kGrpcStopThreadName, "the gRPC server's stop and release", host.grpc_stop,
               host.grpc_stopped,
               [parts] {
                 // The start-up thread may still be inside Start: let it
                 // finish before the server is stopped and released.
                 AwaitGrpcStartupThread();
                 parts->StopTelemetryServer();
               }},
              grpc_stop_until);
          if (!grpc_stop_pending) LogHost(LogLevel::Info, "gRPC server stopped");
        }
      },
      // Its own thread names what it waits for.
      nullptr, "Error stopping gRPC server: ", "Unknown error stopping gRPC server");

  bool web_stop_pending = false;
  RunStep(
      [&] {
        if (parts->HasWebServer()) {
          LogHost(LogLevel::Info, "Stopping HTTP server...");
          web_stop_pending = !RunServerStopUntil(
              {"HTTP server", kWebStopThreadName, "the HTTP server's stop (its requests in progress)", host.web_stop,
               host.web_stopped, [parts, saves_begin] { parts->StopWebServer(saves_begin); }},
              saves_begin);
          if (!web_stop_pending) LogHost(LogLevel::Info, "HTTP server stopped");
        }
      },
      nullptr, "Error stopping HTTP server: ", "Unknown error stopping HTTP server");

  // The telemetry host's stop joins its start-up thread itself.
  if (!grpc_stop_started) JoinGrpcStartupThread();
  // The stop request ends its wait at once; on its own thread (a stop it
  // requested itself) this only lets it go.
  RunStep([] { CurrentHost().watchdog.Join(); }, "the sensor watchdog", "Error joining the sensor watchdog: ",
          "Unknown error joining the sensor watchdog");

  // The engine's drain of its saves leaves the session's end, its drain and
  // the database's shut-down their part of the time.
  RunStep(
      [&] {
        if (!parts->StopHealthEngine(writes_begin, deadline - kSessionReserve)) {
          host.threads_left_running.store(true);
        }
        if (!parts->HealthEngineSavedAll()) host.saves_failed.store(true);
      },
      "the health engine's stop and the save of its models", "Failed to stop CHE: ", "Unknown error stopping CHE.");

  RunStep([&] { parts->EndSession(); }, "the end of the session record", "Failed to end active session: ",
          "Unknown error ending active session");

  RunStep(
      [&] {
        // The drain gets what is left of the stop's time, keeping a little
        // for the database's own shut-down.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Left(*runtime, deadline));
        const auto limit = std::clamp(left - kDatabaseShutDownReserve, std::chrono::milliseconds(0), kDrainLimit);
        if (!parts->DrainDatabaseWrites(limit)) {
          host.saves_failed.store(true);
          LogHost(LogLevel::Warn, "Database write queue did not drain within " + std::to_string(limit.count()) +
                                      " ms; continuing shutdown");
        }
      },
      "the database's queued writes", "Failed while waiting for DB queue to drain: ",
      "Unknown error while waiting for DB queue to drain");

  // What the drain above left is written with no bound of the stop's: rows
  // dropped here (the session's end among them) would be lost from a stop
  // that still ends as a clean one, while a writer that holds on past the
  // stop's time is the guard's to end, and to report as not saved.
  RunStep([&] { parts->ShutDownDatabase(); }, "the database's shut-down",
          "Exception during database shutdown: ", "Unknown error during database shutdown");
  host.saves_done.store(true);

  if (grpc_stop_pending && !AwaitServerStop("gRPC server", host.grpc_stop, host.grpc_stopped, deadline)) {
    host.threads_left_running.store(true);
  }
  if (web_stop_pending && !AwaitServerStop("HTTP server", host.web_stop, host.web_stopped, deadline)) {
    host.threads_left_running.store(true);
  }

  LogHost(LogLevel::Info, "StopServices completed.");
}

}  // namespace Brenmoor
