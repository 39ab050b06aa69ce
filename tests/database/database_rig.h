#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// The writer as the tests run it: no start delay, no pause after a job nor
// between the attempts of an emergency checkpoint (a test waiting for the
// writer to drain does not move the clock), and waits that only end when the
// test moves the fake clock or work arrives.
inline Brenmoor::Database::DbWriteQueueOptions FastWriter(std::shared_ptr<platform::FakeRuntime> runtime,
                                                          Brenmoor::Database::SQLiteManager* manager,
                                                          std::chrono::milliseconds start_delay = {}) {
  Brenmoor::Database::DbWriteQueueOptions options;
  options.runtime = std::move(runtime);
  options.manager = manager;
  options.start_delay = start_delay;
  options.job_pause = std::chrono::milliseconds(0);
  options.emergency_pause = std::chrono::milliseconds(0);
  return options;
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

  // Opens the default database and brings it to the service's schema.
  void Open() {
    const auto result = db_.Initialize("");
    ASSERT_TRUE(result.success) << result.error;
    ASSERT_TRUE(Brenmoor::Database::DatabaseSchema::CreateAllTables());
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
