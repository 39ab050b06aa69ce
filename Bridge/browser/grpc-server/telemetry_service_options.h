#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/connection_listener.h"
#include "Bridge/browser/grpc-server/inventory_database.h"
#include "Bridge/browser/grpc-server/os_version.h"
#include "Core/shared-utils/src/config/config_snapshot.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {
class CHEEngine;
}

namespace brenmoor::service {

class HardwareMonitorServiceImpl;

// A named event that the collector sends to the update-event clients of the
// web server at most once per interval (the first with a web server at
// once). An empty text sends nothing; a failure is logged and waits for the
// next interval like a success.
struct BrowserEventSource {
  std::string name;        // the event name the browser listens for
  std::string log_label;   // "[SSE] <label> broadcast error: ..."
  std::chrono::milliseconds interval{5000};
  std::function<std::string(HardwareMonitorServiceImpl& service)> build;
};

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
  // How long a process list waits for the scan it started: an idle machine
  // scans a few thousand processes in well under a second, a busy one may
  // take a minute. Past it the list answers from the last finished scan,
  // dated from when that scan began.
  std::chrono::milliseconds process_request_wait{3000};
  // The health engine the collector feeds; not owned. Null: nothing is fed.
  Brenmoor::CHE::CHEEngine* health_engine = nullptr;
  // Telemetry streams open at once; one more is refused as exhausted.
  int max_streams = kDefaultMaxTelemetryStreams;
  // Of those, the streams one remote address may hold, and the places that
  // only this machine's own clients may take.
  int max_streams_per_remote_peer = kDefaultMaxTelemetryStreams / 4;
  int loopback_stream_reserve = kDefaultMaxTelemetryStreams / 4;
  // The streams one local account may hold, whatever address it connects
  // from, so that another account cannot take the desktop host's places.
  int max_streams_per_local_account = kDefaultMaxTelemetryStreams / 4;
  // The places that only root and the service's own account (the desktop
  // host's) may take, whatever the other accounts and machines hold.
  int service_stream_reserve = kDefaultMaxTelemetryStreams / 4;
  // The accounts those places are kept for; empty: root and the account
  // this process runs as.
  std::set<uid_t> service_accounts;
  // The local account that owns a peer's socket (the peer as gRPC names
  // it), empty for a peer that is no socket of this machine. Unset: the
  // owner of the socket at the other end of the call's connection
  // (DescribeStreamPeer).
  std::function<std::optional<uid_t>(const std::string& peer)> peer_account;
  // The telemetry port's caps and preface time-out (see ConnectionListener).
  ConnectionLimits connection_limits;
  // The events pushed with the live update, besides the update itself.
  std::vector<BrowserEventSource> browser_events;
};

}  // namespace brenmoor::service
