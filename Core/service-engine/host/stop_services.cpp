#include <exception>

#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/host_state.h"
#include "Core/service-engine/host/service_host.h"

namespace Brenmoor {

using Logging::LogLevel;

namespace {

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

  RunStep(
      [&] {
        if (parts->HasTelemetryServer()) {
          LogHost(LogLevel::Info, "Stopping gRPC server...");
          // The start-up thread may still be inside Start: let it finish
          // before the server is stopped and released.
          JoinGrpcStartupThread();
          parts->StopTelemetryServer();
          LogHost(LogLevel::Info, "gRPC server stopped");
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

  LogHost(LogLevel::Info, "StopServices completed.");
}

}  // namespace Brenmoor
