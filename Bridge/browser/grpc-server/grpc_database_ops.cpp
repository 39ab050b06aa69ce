/*
 * Keeps a history of the machine's hardware in the database, adding a snapshot only when something
 * that counts has changed. The hardware figures are folded into one fingerprint text, which is
 * compared with the one in the newest stored row. If they differ, or no row exists, a snapshot row
 * and its component rows are built in memory under one snapshot id and handed over in a single
 * commit. The functions hold no state of their own, so what was stored before is known only from
 * the database. Failures end as a log line and a false result.
 */
#include "Bridge/browser/grpc-server/grpc_database_ops.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>

#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::service {
namespace {

// Every line of one store carries the store's time.
void LogStore(Brenmoor::Logging::LogLevel level, platform::SystemTime now, const std::string& message) {
  if (!Brenmoor::Logging::ShouldLog(level)) return;
  Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::GrpcServer, level,
                                               "[" + GrpcDatabaseOps::FormatTimeText(now) + "] " + message);
}

// The stored figure is the one a default-formatted stream prints (six
// significant digits), so that 32617 MB is kept as 31.8525 GB.
double SixDigits(double value) {
  std::ostringstream text;
  text << value;
  return std::stod(text.str());
}

}  // namespace

// CheckInventory asks this before it moves its check time forward, so while the answer is false it
// asks again at the next collector cycle instead of a minute later.
bool GrpcDatabaseOps::IsDatabaseReady(InventoryDatabase& database) {
  try {
    return database.IsInitialized();
  } catch (...) {
    return false;
  }
}

std::string GrpcDatabaseOps::FormatTimeText(platform::SystemTime now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads formatting times at once do not share a
  // buffer as they would with localtime.
  localtime_r(&seconds, &local);
  char text[48];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // The part below one second, which strftime cannot print: 1700000000007 ms leaves 7, printed as
  // ".007".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char with_millis[64];
  std::snprintf(with_millis, sizeof(with_millis), "%s.%03d", text, static_cast<int>(millis));
  return with_millis;
}

std::string GrpcDatabaseOps::BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                              const hardware::MemoryInfo& memory,
                                              const std::vector<DriveRecord>& drives) {
  // Stored texts are compared character by character, so changing the layout makes an already
  // recorded machine look changed once. The same drives in another order also give another text.
  // The OS version and the drives' models and serial numbers are left out, so a change in those
  // alone writes no snapshot.
  std::string text = "CPU:" + cpu.name + "|" + std::to_string(cpu.cores) + "|" + std::to_string(cpu.threads) + "|" +
                     "RAM:" + std::to_string(memory.total_mb) + "|" + "GPU:" + gpu.name + "|" +
                     std::to_string(gpu.vram_total_mb) + "|" + "DISKS:" + std::to_string(drives.size()) + "|";
  for (const auto& drive : drives) text += drive.device_id + ":" + std::to_string(drive.total_gb) + "|";
  return text;
}

bool GrpcDatabaseOps::StoreInventoryToDatabase(InventoryDatabase& database, const hardware::CpuInfo& cpu,
                                               const hardware::GpuInfo& gpu, const hardware::MemoryInfo& memory,
                                               const std::vector<DriveRecord>& drives, const OsVersion& os,
                                               const std::string& snapshot_id, platform::SystemTime now) {
  using Brenmoor::Logging::LogLevel;
  const std::int64_t unix_time = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  try {
    if (!database.IsInitialized()) {
      LogStore(LogLevel::Error, now, "Database not initialized, skipping inventory storage");
      return false;
    }
    const std::string fingerprint = BuildFingerprint(cpu, gpu, memory, drives);

    bool change = false;
    std::string description = "Initial snapshot";
    const auto stored =
        database.QueryFirstText("SELECT snapshot_hash FROM hardware_inventory_snapshots ORDER BY timestamp DESC LIMIT 1");
    if (!stored) {
      LogStore(LogLevel::Info, now, "First hardware inventory snapshot being created.");
    } else if (*stored == fingerprint) {
      // Nothing is written, yet this is a success: a caller that retries on false can stop.
      return true;
    } else {
      LogStore(LogLevel::Info, now, "Hardware change detected! Creating new inventory snapshot.");
      change = true;
      description = "Hardware change detected";
    }

    // Read only once a write is needed, so unchanged hardware succeeds even without an identity. A
    // missing row and an empty id are refused alike.
    const auto machine_id = database.QueryFirstText("SELECT machine_id FROM machine_identity LIMIT 1");
    if (!machine_id || machine_id->empty()) {
      LogStore(LogLevel::Error, now,
               "No machine_identity found. It should be created by MachineIdentityManager at startup.");
      return false;
    }

    // The snapshot and its components go in together or not at all: a
    // snapshot row without components would count as stored.
    std::vector<InventoryDatabase::Statement> statements;
    // The values follow the order of the question marks. change_detected is 0 for the first
    // snapshot and 1 for a later one.
    statements.push_back(InventoryDatabase::Statement{
        "INSERT INTO hardware_inventory_snapshots "
        "(snapshot_id, machine_id, timestamp, snapshot_hash, change_detected, change_description) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {snapshot_id, *machine_id, unix_time, fingerprint, std::int64_t{change ? 1 : 0}, description}});

    statements.push_back(InventoryDatabase::Statement{
        "INSERT INTO hardware_components "
        "(snapshot_id, component_type, component_id, model, core_count, thread_count) VALUES (?, ?, ?, ?, ?, ?)",
        {snapshot_id, std::string("CPU"), std::string("CPU0"), cpu.name, std::int64_t{cpu.cores},
         std::int64_t{cpu.threads}}});
    // Dividing by 1024.0 keeps the fraction; in whole numbers 32617 MB would become 31 GB.
    statements.push_back(InventoryDatabase::Statement{
        "INSERT INTO hardware_components "
        "(snapshot_id, component_type, component_id, memory_capacity_gb) VALUES (?, ?, ?, ?)",
        {snapshot_id, std::string("Memory"), std::string("MEMORY"), SixDigits(memory.total_mb / 1024.0)}});
    // The placeholder name goes into this row only. The fingerprint keeps the empty name, so a GPU
    // that gets a name later counts as a hardware change.
    statements.push_back(InventoryDatabase::Statement{
        "INSERT INTO hardware_components "
        "(snapshot_id, component_type, component_id, model, vram_gb) VALUES (?, ?, ?, ?, ?)",
        {snapshot_id, std::string("GPU"), std::string("GPU0"), gpu.name.empty() ? std::string("GPU Not Detected") : gpu.name,
         SixDigits(gpu.vram_total_mb / 1024.0)}});
    std::int64_t total_gb = 0;
    // One row per drive, indexed from 0 in the order given; two drives make seven statements in
    // all, and no drives simply add none.
    for (std::size_t i = 0; i < drives.size(); ++i) {
      const auto& drive = drives[i];
      total_gb += drive.total_gb;
      statements.push_back(InventoryDatabase::Statement{
          "INSERT INTO hardware_components "
          "(snapshot_id, component_type, component_id, component_index, manufacturer, model, "
          "serial_number, disk_capacity_gb, disk_type, interface) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {snapshot_id, std::string("Disk"), drive.device_id, static_cast<std::int64_t>(i), drive.manufacturer,
           drive.model, drive.serial_number, std::int64_t{drive.total_gb}, drive.device_type, drive.interface_type}});
    }
    statements.push_back(InventoryDatabase::Statement{
        "INSERT INTO hardware_components "
        "(snapshot_id, component_type, component_id, os_version, os_build, os_architecture) VALUES (?, ?, ?, ?, ?, ?)",
        {snapshot_id, std::string("OS"), std::string("OS"), os.version, os.build, os.architecture}});
    if (!database.CommitStatements(statements)) {
      LogStore(LogLevel::Error, now, "Hardware inventory not stored: the database did not commit it");
      return false;
    }
    LogStore(LogLevel::Info, now, "Hardware snapshot created: " + snapshot_id);

    LogStore(LogLevel::Info, now,
             "Hardware components stored: CPU=" + cpu.name + ", RAM=" + std::to_string(memory.total_mb) +
                 "MB, GPU=" + gpu.name + " (" + std::to_string(gpu.vram_total_mb) +
                 "MB), Disks=" + std::to_string(drives.size()) + " (" + std::to_string(total_gb) + "GB total)");
    return true;
  } catch (const std::exception& e) {
    LogStore(LogLevel::Error, now, std::string("Warning: Failed to store inventory: ") + e.what());
  } catch (...) {
    LogStore(LogLevel::Error, now, "Warning: Failed to store inventory: unknown error");
  }
  // Reached only after one of the handlers above has logged an exception.
  return false;
}

}  // namespace brenmoor::service
