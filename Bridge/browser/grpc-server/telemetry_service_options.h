#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Bridge/browser/grpc-server/inventory_database.h"
#include "Bridge/browser/grpc-server/os_version.h"
#include "Core/shared-utils/src/config/config_snapshot.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {
class CHEEngine;
}

namespace brenmoor::service {

// Each stream holds a server thread and collects a full snapshot every
// interval on it, so a few desktop clients are served and a runaway one
// cannot take every thread and the sensors' time.
inline constexpr int kDefaultMaxTelemetryStreams = 16;

// Where the telemetry service takes its time, threads and settings, where
// it stores the inventory and whom it feeds. Empty members mean
// production's choice.
struct TelemetryServiceOptions {
  // Clocks, waits and the service's own threads.
  std::shared_ptr<platform::Runtime> runtime = platform::SystemRuntime();
  std::function<Brenmoor::ConfigSnapshot()> read_config;  // the configuration manager's snapshot
  std::shared_ptr<InventoryDatabase> database;            // the database facade
  std::function<OsVersion()> read_os_version;             // this machine's operating-system class
  // How long a collector cycle waits for the disk task it started.
  std::chrono::milliseconds disk_task_wait{500};
  // The health engine the collector feeds; not owned. Null: nothing is fed.
  Brenmoor::CHE::CHEEngine* health_engine = nullptr;
  // Telemetry streams open at once; one more is refused as exhausted.
  int max_streams = kDefaultMaxTelemetryStreams;
};

}  // namespace brenmoor::service
