#include <exception>
#include <sstream>

#include "Core/che/che_engine.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/update/update_manager.h"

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
  RunStep(
      [] {
        if (GrpcStartupThread.joinable()) GrpcStartupThread.join();
      },
      "Error joining gRPC thread: ", "Unknown error joining gRPC thread");
}

}  // namespace

void StopServices() {
  if (ServicesStopped.exchange(true)) {
    LogHost(LogLevel::Debug, "StopServices already executed; skipping duplicate call");
    return;
  }
  LogHost(LogLevel::Info, "StopServices requested; beginning shutdown sequence...");

  try {
    UpdateManager::GetInstance().eventsSuppressed = true;
  } catch (...) {
  }

  KeepRunning.exchange(false);
  StopRequested.exchange(true);
  ServicesStarted.exchange(false);

  RunStep(
      [] {
        if (auto server = GrpcServerInstance.Get()) {
          LogHost(LogLevel::Info, "Stopping gRPC server...");
          // The start-up thread may still be inside Start: let it finish
          // before the server is stopped and released.
          JoinGrpcStartupThread();
          server->Stop();
          LogHost(LogLevel::Info, "gRPC server stopped");
          GrpcServerInstance.Take();
        }
      },
      "Error stopping gRPC server: ", "Unknown error stopping gRPC server");

  RunStep(
      [] {
        if (auto server = HttpServerInstance.Get()) {
          LogHost(LogLevel::Info, "Stopping HTTP server...");
          server->Stop();
          LogHost(LogLevel::Info, "HTTP server stopped");
          HttpServerInstance.Take();
        }
      },
      "Error stopping HTTP server: ", "Unknown error stopping HTTP server");

  JoinGrpcStartupThread();

  RunStep(
      [] {
        LogHost(LogLevel::Info, "Stopping CHE and saving neural models...");
        auto& engine = CHE::CHEEngine::GetInstance();
        const auto status = engine.GetLearningStatus();
        std::ostringstream figures;
        figures << "CHE processed " << status.totalAnomaliesDetected
                << " anomalies, confidence: " << status.confidenceScore;
        LogHost(LogLevel::Info, figures.str());
        engine.Stop();
        LogHost(LogLevel::Info, "CHE stopped and models saved successfully.");
      },
      "Failed to stop CHE: ", "Unknown error stopping CHE.");

  RunStep([] { Database::ActiveTimeEventManager::GetInstance().EndCurrentSession(); },
          "Failed to end active session: ", "Unknown error ending active session");

  RunStep(
      [] {
        if (!Database::DbWriteQueue::GetInstance().WaitForDrain(10000)) {
          LogHost(LogLevel::Warn, "Database write queue did not drain within timeout; continuing shutdown");
        }
      },
      "Failed while waiting for DB queue to drain: ", "Unknown error while waiting for DB queue to drain");

  RunStep(
      [] {
        const auto result = Database::DbOperationsHandler::GetInstance().Shutdown();
        if (result.success) {
          LogHost(LogLevel::Info, "Database shutdown complete.");
        } else {
          LogHost(LogLevel::Warn, "Database shutdown returned error: " + result.error);
        }
      },
      "Exception during database shutdown: ", "Unknown error during database shutdown");

  LogHost(LogLevel::Info, "StopServices completed.");
}

}  // namespace Brenmoor
