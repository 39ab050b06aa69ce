#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// The writer as the tests run it: no start delay, no pause after a job, and
// waits that only end when the test moves the fake clock or work arrives.
inline Brenmoor::Database::DbWriteQueueOptions FastWriter(std::shared_ptr<platform::FakeRuntime> runtime,
                                                          Brenmoor::Database::SQLiteManager* manager,
                                                          std::chrono::milliseconds start_delay = {}) {
  Brenmoor::Database::DbWriteQueueOptions options;
  options.runtime = std::move(runtime);
  options.manager = manager;
  options.start_delay = start_delay;
  options.job_pause = std::chrono::milliseconds(0);
  return options;
}

// The tables these tests write, with the columns the service's schema gives
// them.
inline void CreateTestTables(Brenmoor::Database::SQLiteManager& manager) {
  const char* statements[] = {
      "CREATE TABLE IF NOT EXISTS machine_identity (machine_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), "
      "company_name TEXT, user_name TEXT, user_full_name TEXT, computer_name TEXT NOT NULL, hostname TEXT, "
      "installation_date INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), installation_date_str TEXT, "
      "windows_product_id TEXT, motherboard_serial TEXT, cpu_id TEXT, primary_mac_address TEXT, windows_version TEXT, "
      "last_seen INTEGER DEFAULT (strftime('%s', 'now')), last_seen_str TEXT, total_runtime_hours REAL DEFAULT 0, "
      "installer_version TEXT, installation_type TEXT DEFAULT 'new')",
      "CREATE TABLE IF NOT EXISTS hardware_inventory_snapshots (snapshot_id TEXT PRIMARY KEY DEFAULT "
      "(lower(hex(randomblob(16)))), machine_id TEXT NOT NULL, timestamp INTEGER NOT NULL DEFAULT (strftime('%s', "
      "'now')), snapshot_hash TEXT NOT NULL, change_detected BOOLEAN DEFAULT FALSE, change_description TEXT, "
      "FOREIGN KEY (machine_id) REFERENCES machine_identity(machine_id))",
      "CREATE TABLE IF NOT EXISTS hardware_components (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_id TEXT NOT "
      "NULL, component_type TEXT NOT NULL, component_id TEXT, component_index INTEGER DEFAULT 0, manufacturer TEXT, "
      "model TEXT, properties TEXT, FOREIGN KEY (snapshot_id) REFERENCES hardware_inventory_snapshots(snapshot_id))",
      "CREATE TABLE IF NOT EXISTS smart_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL, "
      "drive_letter TEXT NOT NULL, device_model TEXT, serial_number TEXT, health_status TEXT, health_percentage "
      "INTEGER, temperature_celsius INTEGER, power_on_hours INTEGER, power_cycles INTEGER, reallocated_sectors "
      "INTEGER, pending_sectors INTEGER, uncorrectable_errors INTEGER, crc_errors INTEGER, wear_leveling_count "
      "INTEGER, ssd_life_left INTEGER, media_wearout INTEGER, UNIQUE(timestamp, drive_letter))",
      "CREATE TABLE IF NOT EXISTS machine_sessions (session_id INTEGER PRIMARY KEY AUTOINCREMENT, start_time INTEGER "
      "NOT NULL, end_time INTEGER, duration_seconds INTEGER, is_active INTEGER DEFAULT 1, last_heartbeat INTEGER, "
      "termination_type TEXT)",
  };
  for (const char* sql : statements) ASSERT_TRUE(manager.ExecuteSQL(sql)) << sql;
}

// One run of the database layer on the process-wide connection, with its
// own writer and facade over a fake runtime, on a temporary data folder.
class DatabaseRun {
 public:
  explicit DatabaseRun(std::shared_ptr<platform::FakeRuntime> runtime, std::chrono::milliseconds start_delay = {})
      : runtime_(std::move(runtime)),
        queue_(FastWriter(runtime_, Brenmoor::Database::SQLiteManager::GetInstance(), start_delay)),
        db_(Brenmoor::Database::DbOperationsHandlerOptions{Brenmoor::Database::SQLiteManager::GetInstance(), &queue_,
                                                           runtime_}) {}
  ~DatabaseRun() { db_.Shutdown(); }

  // Opens the default database and creates the tables.
  void Open() {
    const auto result = db_.Initialize("");
    ASSERT_TRUE(result.success) << result.error;
    CreateTestTables(manager());
  }

  Brenmoor::Database::DbOperationsHandler& db() { return db_; }
  Brenmoor::Database::DbWriteQueue& queue() { return queue_; }
  Brenmoor::Database::SQLiteManager& manager() { return *Brenmoor::Database::SQLiteManager::GetInstance(); }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    const auto result = db_.QueryRows(sql, rows);
    EXPECT_TRUE(result.success) << sql << ": " << result.error;
    return rows;
  }

 private:
  std::shared_ptr<platform::FakeRuntime> runtime_;
  Brenmoor::Database::DbWriteQueue queue_;
  Brenmoor::Database::DbOperationsHandler db_;
};

}  // namespace brenmoor::testing
