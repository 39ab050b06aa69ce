/*
 * Gives database tests a real store in a temporary folder, plus helpers that run SQL and hand
 * results back as text. SetUp builds the writer, then the facade that uses it, then opens the file
 * and creates the tables; TearDown releases them in reverse. The helpers go through the facade, so
 * they work only between the two.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE {

// A fresh database with the whole schema, on the process-wide connection
// (the schema pass uses that one), with a facade and writer of its own.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Database::DbWriteQueueOptions queue_options;
    queue_options.manager = Database::SQLiteManager::GetInstance();
    queue_options.start_delay = std::chrono::milliseconds(0);
    queue_options.job_pause = std::chrono::milliseconds(0);
    queue_options.idle_wait = std::chrono::milliseconds(5);
    queue_ = std::make_unique<Database::DbWriteQueue>(queue_options);
    Database::DbOperationsHandlerOptions options;
    options.manager = Database::SQLiteManager::GetInstance();
    // A raw pointer: queue_ keeps ownership, so TearDown must reset the facade first.
    options.queue = queue_.get();
    facade_ = std::make_unique<Database::DbOperationsHandler>(options);
    ASSERT_TRUE(facade_->Initialize((folder_.path() / "brenmoor.db").string()).success);
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());
  }

  void TearDown() override {
    facade_->Shutdown();
    facade_.reset();
    queue_.reset();
  }

  Database::SQLiteManager& db() { return facade_->Manager(); }

  // A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
  void Exec(const std::string& sql) { ASSERT_TRUE(db().ExecuteSQL(sql)) << sql; }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(facade_->QueryRows(sql, rows).success) << sql;
    return rows;
  }

  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }

  // Declared first, so destroyed after the queue and facade.
  brenmoor::testing::TempFolder folder_;
  std::unique_ptr<Database::DbWriteQueue> queue_;
  std::unique_ptr<Database::DbOperationsHandler> facade_;
};

}  // namespace Brenmoor::CHE
