#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Core/database/database_startup.h"
#include "Platform/block_devices/block_devices.h"

namespace Brenmoor {

// Retrievers that reach the telemetry host through GrpcServerInstance at call
// time; a host that is gone answers an error object. No process verifier is
// among them: the service runs as root, and judging a file any caller names
// would have root open it for them.
void InstallTelemetryRetrievers(brenmoor::service::GrpcBridge& bridge);

// Below this many writable bytes the data folder counts as full: the
// database and the logs can no longer be written safely.
inline constexpr std::uint64_t kDataFolderFullBelowBytes = 32ull * 1024 * 1024;

// Where the system status reads the data folder's space and the database's
// state; each unset: the service's own.
struct StorageStatusSources {
  std::filesystem::path data_folder;
  std::function<std::optional<brenmoor::platform::VolumeSpace>(const std::filesystem::path&)> query_space;
  std::function<Database::DatabaseState()> database;
};

// The system status's members about the data folder and the database, as
// JSON members without braces: "dataFolderFull", "dataFolderFreeBytes"
// (0 when the space cannot be asked), "databaseOpen" and "databaseError"
// ("" while open), "databaseSetAside" (where this run's start moved a damaged
// database, "" when it moved none). A data folder that does not exist yet is measured on its
// nearest existing parent.
std::string StorageStatusMembers(const StorageStatusSources& sources);

// Retrievers for a web server without a telemetry host: fixed error objects.
void InstallFallbackRetrievers(brenmoor::service::GrpcBridge& bridge);

// The web server keeps a plain pointer to its bridge, so the bridge lives
// until the process ends.
void KeepBridgeForProcessLifetime(std::unique_ptr<brenmoor::service::GrpcBridge> bridge);

}  // namespace Brenmoor
