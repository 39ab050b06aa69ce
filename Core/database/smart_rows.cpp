/*
 * Takes a SMART collection from the caller's thread to the database. StoreSmartData checks the
 * facade, copies the records into a job and queues it; WriteSmartRows later inserts them one by
 * one through a fresh statement each. Since the caller has its result before the rows are known to
 * be written, failures inside the job reach only the log.
 */
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

// The smart_data rows: one row per disk of a SMART collection, written on
// the writer thread.

namespace Brenmoor::Database {
namespace {

// The sixteen columns are bound by position in WriteSmartRows, so a column added or moved here
// needs the same change in the bind calls there.
constexpr const char* kInsertSmartRow =
    "INSERT INTO smart_data (timestamp, drive_letter, device_model, serial_number, health_status, "
    "health_percentage, temperature_celsius, power_on_hours, power_cycles, reallocated_sectors, pending_sectors, "
    "uncorrectable_errors, crc_errors, wear_leveling_count, ssd_life_left, media_wearout) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// An absent reading is stored as NULL, which keeps "not reported" apart from a measured 0.
void BindOptional(SQLiteStatement& statement, int index, const std::optional<int>& value) {
  if (value) {
    statement.BindInt(index, *value);
  } else {
    statement.BindNull(index);
  }
}

void WriteSmartRows(SQLiteManager& manager, brenmoor::platform::Runtime& runtime,
                    const std::vector<DiskSmartData>& data) {
  // Checked again inside the job, because the database may have been closed between queueing and
  // running.
  if (!manager.IsInitialized() || manager.GetHandle() == nullptr) {
    BRENMOOR_LOG(Database, Error, "[DB_HANDLER] Database not initialized");
    return;
  }
  try {
    for (const DiskSmartData& disk : data) {
      auto statement = manager.CreateStatement(kInsertSmartRow);
      if (!statement || !statement->IsValid()) {
        BRENMOOR_LOG(Database, Error, "[DB_HANDLER] Failed to prepare SMART data query");
        // One disk that cannot be prepared is skipped, and the remaining disks still get their
        // turn.
        continue;
      }
      // The clock is read for each row, so rows of one collection may differ by a second and
      // should not be grouped by an equal timestamp.
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(runtime.SystemNow().time_since_epoch()).count();
      statement->BindInt64(1, now);
      statement->BindText(2, disk.drive_letter);
      statement->BindText(3, disk.device_model);
      statement->BindText(4, disk.serial_number);
      statement->BindText(5, disk.health_status);
      BindOptional(*statement, 6, disk.health_percentage);
      statement->BindInt(7, disk.temperature_celsius);
      statement->BindInt(8, disk.power_on_hours);
      statement->BindInt(9, disk.power_cycles);
      BindOptional(*statement, 10, disk.reallocated_sectors);
      BindOptional(*statement, 11, disk.pending_sectors);
      BindOptional(*statement, 12, disk.uncorrectable_errors);
      BindOptional(*statement, 13, disk.crc_errors);
      BindOptional(*statement, 14, disk.wear_leveling_count);
      BindOptional(*statement, 15, disk.ssd_life_left);
      BindOptional(*statement, 16, disk.media_wearout);
      if (!statement->Execute()) {
        BRENMOOR_LOG(Database, Error,
                     "[DB_HANDLER] Failed to execute SMART data insert for drive " + disk.drive_letter);
      }
    }
  } catch (const std::exception& e) {
    // An exception ends the loop for the disks still left, but it is caught here and does not
    // reach the writer.
    BRENMOOR_LOG(Database, Error, std::string("[DB_HANDLER] Failed to store SMART data: ") + e.what());
  }
}

}  // namespace

// Reports the records handed to the writer, not the rows written; refused
// (closed facade, stopped writer) is a failure, never a silent success.
DbResult DbOperationsHandler::StoreSmartData(const std::vector<DiskSmartData>& data) {
  // Nothing to store counts as success, even when the facade is closed, because this comes before
  // the guard.
  if (data.empty()) return DbResult{true, "", 0, 0};
  if (DbResult guard = Guard(); !guard.success) return guard;
  SQLiteManager* manager = &Manager();
  std::shared_ptr<brenmoor::platform::Runtime> runtime = runtime_;
  // The job owns a copy of the records and a share of the runtime, so both outlive this call. The
  // manager is a plain pointer and must stay alive until the job has run.
  const bool accepted = Queue().EnqueueWrite([manager, runtime, data] { WriteSmartRows(*manager, *runtime, data); });
  if (!accepted) {
    // The flag is read only after a refusal, to choose between the shutdown code -100 and the
    // closed code -101.
    return shuttingDown.load() ? DbResult{false, "Emergency shutdown in progress", -100, 0}
                               : DbResult{false, "Database not initialized", -101, 0};
  }
  return DbResult{true, "", 0, static_cast<int>(data.size())};
}

}  // namespace Brenmoor::Database
