#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <string>

#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/host_state.h"
#include "Core/service-engine/host/service_host.h"

namespace Brenmoor {

using Logging::LogLevel;

namespace {

// A wait of the shut-down that takes this long is logged at Warn.
constexpr std::chrono::milliseconds kLongStopWait{2000};

// Runs one shut-down step so that its failure is logged and the next step
// still runs: a stuck server must not cost the models, the session record or
// the queued database writes.
template <typename Step>
void RunStep(Step&& step, const char* failure, const char* unknown_failure) {
  try {
    step();
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string(failure) + e.what());
  } catch (...) {
    LogHost(LogLevel::Error, unknown_failure);
  }
}

void JoinGrpcStartupThread() {
  RunStep([] { CurrentHost().grpc_startup.Join(); }, "Error joining gRPC thread: ",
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

// Stops the telemetry host on a thread of its own and waits for it at most
// the configured limit: its stop waits for the collector's cycle, the calls
// in progress and the hardware monitor's release, and none of that may hold
// back the save of the models, the session's end and the database. True
// when it stopped within the limit; otherwise its thread is joined at the
// end of the shut-down.
bool StopTelemetryServerWithinLimit(const std::shared_ptr<ServiceHostParts>& parts) {
  HostState& host = CurrentHost();
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lock(host.lock);
    runtime = host.options.runtime;
    limit = host.options.grpc_stop_limit;
  }
  const brenmoor::platform::StopSignal stopped;
  try {
    host.grpc_stop = runtime->StartThread(kGrpcStopThreadName, [parts, stopped] {
      RunStep([&] { parts->StopTelemetryServer(); }, "Error stopping gRPC server: ",
              "Unknown error stopping gRPC server");
      stopped.Request();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the stop runs here, as long as it takes.
    parts->StopTelemetryServer();
    return true;
  }
  if (!runtime->WaitFor(limit, stopped)) {
    host.grpc_stop.Join();
    return true;
  }
  LogHost(LogLevel::Warn,
          "gRPC server not stopped after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s (its log says what it waits for); saving the models, the session and the database first");
  return false;
}

}  // namespace

void StopServices() {
  if (ServicesStopped.exchange(true)) {
    LogHost(LogLevel::Debug, "StopServices already executed; skipping duplicate call");
    return;
  }
  LogHost(LogLevel::Info, "StopServices requested; beginning shutdown sequence...");
  {
    std::function<void()> stopping;
    {
      std::lock_guard lock(CurrentHost().lock);
      stopping = CurrentHost().options.stopping;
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
  RunStep(
      [&] {
        if (parts->HasTelemetryServer()) {
          LogHost(LogLevel::Info, "Stopping gRPC server...");
          // The start-up thread may still be inside Start: let it finish
          // before the server is stopped and released.
          AwaitGrpcStartupThread();
          grpc_stop_pending = !StopTelemetryServerWithinLimit(parts);
          if (!grpc_stop_pending) LogHost(LogLevel::Info, "gRPC server stopped");
        }
      },
      "Error stopping gRPC server: ", "Unknown error stopping gRPC server");

  RunStep(
      [&] {
        if (parts->HasWebServer()) {
          LogHost(LogLevel::Info, "Stopping HTTP server...");
          parts->StopWebServer();
          LogHost(LogLevel::Info, "HTTP server stopped");
        }
      },
      "Error stopping HTTP server: ", "Unknown error stopping HTTP server");

  JoinGrpcStartupThread();
  // The stop request ends its wait at once; on its own thread (a stop it
  // requested itself) this only lets it go.
  RunStep([] { CurrentHost().watchdog.Join(); }, "Error joining the sensor watchdog: ",
          "Unknown error joining the sensor watchdog");

  RunStep([&] { parts->StopHealthEngine(); }, "Failed to stop CHE: ", "Unknown error stopping CHE.");

  RunStep([&] { parts->EndSession(); }, "Failed to end active session: ", "Unknown error ending active session");

  RunStep(
      [&] {
        if (!parts->DrainDatabaseWrites()) {
          LogHost(LogLevel::Warn, "Database write queue did not drain within timeout; continuing shutdown");
        }
      },
      "Failed while waiting for DB queue to drain: ", "Unknown error while waiting for DB queue to drain");

  RunStep([&] { parts->ShutDownDatabase(); }, "Exception during database shutdown: ",
          "Unknown error during database shutdown");

  if (grpc_stop_pending) {
    // Whatever it still holds must not outlive the process's own objects.
    LogHost(LogLevel::Warn, "Waiting for the gRPC server's stop to end (its log says what it waits for)");
    CurrentHost().grpc_stop.Join();
    LogHost(LogLevel::Info, "gRPC server stopped");
  }

  LogHost(LogLevel::Info, "StopServices completed.");
}

}  // namespace Brenmoor
