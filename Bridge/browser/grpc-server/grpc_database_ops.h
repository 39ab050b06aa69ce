#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/drive_record.h"
#include "Bridge/browser/grpc-server/inventory_database.h"
#include "Bridge/browser/grpc-server/os_version.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::service {

// Writes the machine's hardware into hardware_inventory_snapshots and
// hardware_components whenever its fingerprint differs from the newest
// stored snapshot.
class GrpcDatabaseOps {
 public:
  // The database's initialised flag; false when asking throws.
  static bool IsDatabaseReady(InventoryDatabase& database);

  // Compares and queues the rows, stamped with `now` (whole seconds since
  // the Unix epoch); logs and swallows every failure. True when the rows
  // were queued or the newest snapshot already matches; false when nothing
  // could be stored (database closed, no machine identity yet, a failure),
  // so that the caller tries again later.
  static bool StoreInventoryToDatabase(InventoryDatabase& database, const hardware::CpuInfo& cpu,
                                       const hardware::GpuInfo& gpu, const hardware::MemoryInfo& memory,
                                       const std::vector<DriveRecord>& drives, const OsVersion& os,
                                       const std::string& snapshot_id, platform::SystemTime now);

  // "CPU:name|cores|threads|RAM:mb|GPU:name|vram|DISKS:n|" and per drive
  // "letter:totalGB|".
  static std::string BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                      const hardware::MemoryInfo& memory, const std::vector<DriveRecord>& drives);

  // `time` in local time as "%Y-%m-%d %H:%M:%S.mmm".
  static std::string FormatTimeText(platform::SystemTime time);
};

}  // namespace brenmoor::service
