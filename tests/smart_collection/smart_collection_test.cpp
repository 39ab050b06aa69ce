#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/smart_collection.h"
#include "Core/database/sqlite_manager.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/workers/worker_services.h"
#include "Core/service-engine/workers/worker_threads.h"
#include "Core/service-engine/workers/worker_timing.h"
#include "tests/disk_inventory/smart_fixture.h"

namespace Brenmoor::Database {
namespace {

using namespace std::chrono_literals;
using brenmoor::hardware::CdiLibraryOptions;
using brenmoor::hardware::CdiSmartReader;
using brenmoor::hardware::SmartDataProvider;

class SmartCollectionTest : public ::testing::Test {
 protected:
  // Both flags are captured by value because the lambdas run after this call has returned. They
  // also capture this, so the returned sources must not outlive the test object.
  SmartCollectionSources Sources(bool library, bool smartctl = true) {
    SmartCollectionSources sources;
    sources.make_library_reader = [this, library] {
      CdiLibraryOptions options;
      // The library is switched off by a path that cannot be loaded, not by leaving the reader
      // out, so collection goes through its real fallback to smartctl.
      options.candidates = {library ? FAKE_CDI_LIBRARY : "/nonexistent/libcdi64.so"};
      options.runtime = fixture_.runtime;
      return std::make_unique<CdiSmartReader>(options);
    };
    sources.make_provider = [this] { return std::make_unique<SmartDataProvider>(fixture_.Sources()); };
    sources.smartctl_enabled = [smartctl] { return smartctl; };
    return sources;
  }

  brenmoor::hardware::testing::SmartFixture fixture_;
};

// The library sees every disk; smartctl only names them. Each letter goes
// to one record (two disks of one model would otherwise share "D:" and one
// row would be lost), and what the library does not tell stays unknown.
TEST_F(SmartCollectionTest, LibraryDisksGetOneLetterEach) {
  // smartctl stays enabled here, since it supplies the drive letters for the disks the library
  // finds.
  const auto records = CollectDiskSmartData(Sources(true));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].drive_letter, "D:");  // by serial number
  EXPECT_EQ(records[1].drive_letter, "E:");  // by model, the next free letter
  // No letter is left for the third disk, so its record carries a name of its own and still makes
  // a separate row.
  EXPECT_EQ(records[2].drive_letter, "Disk2");

  EXPECT_EQ(records[0].health_status, "Bad");
  // Zero is a known reading and differs from std::nullopt: an empty optional never compares equal
  // to 0, so these checks tell a failed disk from an unknown one.
  EXPECT_EQ(records[0].health_percentage, 0);
  EXPECT_EQ(records[1].health_status, "Unknown");
  EXPECT_EQ(records[1].health_percentage, std::nullopt);
  EXPECT_EQ(records[2].health_status, "Good");
  EXPECT_EQ(records[2].health_percentage, 100);
  for (const auto& record : records) {
    EXPECT_FALSE(record.HasSectorCounters()) << record.drive_letter;
    EXPECT_EQ(record.ssd_life_left, std::nullopt) << record.drive_letter;
    EXPECT_EQ(record.crc_errors, std::nullopt) << record.drive_letter;
  }
}

TEST_F(SmartCollectionTest, WithoutLibrarySmartctlReadsCToF) {
  const auto records = CollectDiskSmartData(Sources(false));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].drive_letter, "C:");
  EXPECT_EQ(records[0].health_status, "Good");
  EXPECT_EQ(records[0].device_model, "Fixture NVMe 1TB");
  EXPECT_EQ(records[0].temperature_celsius, 41);
  EXPECT_EQ(records[1].drive_letter, "D:");
  EXPECT_EQ(records[1].health_status, "Bad");  // failing-disk answer kept, marked failed
  EXPECT_EQ(records[1].health_percentage, 0);
  EXPECT_EQ(records[1].reallocated_sectors, 2000);
  EXPECT_EQ(records[1].pending_sectors, 12);
  EXPECT_EQ(records[1].attributes.size(), 6u);
  EXPECT_EQ(records[2].drive_letter, "E:");

  // With neither source available the result is an empty list, not records filled with unknown
  // values.
  EXPECT_TRUE(CollectDiskSmartData(Sources(false, false)).empty());
}

// A database with the service's schema in a temporary folder, with a writer
// and a facade of its own on the system runtime.
struct SchemaDatabase {
  static DbWriteQueueOptions WriterOptions() {
    DbWriteQueueOptions options;
    options.runtime = brenmoor::platform::SystemRuntime();
    options.manager = SQLiteManager::GetInstance();
    options.start_delay = 0ms;
    return options;
  }
  // Only the queue's address is kept in the options, so the queue must outlive the handler built
  // from them.
  static DbOperationsHandlerOptions FacadeOptions(DbWriteQueue& queue) {
    DbOperationsHandlerOptions options;
    options.manager = SQLiteManager::GetInstance();
    options.queue = &queue;
    options.runtime = brenmoor::platform::SystemRuntime();
    return options;
  }

  // The order matters: the tables are created only once Initialize has opened the database, and &&
  // skips that step if opening fails.
  bool Open() {
    return handler.Initialize((folder.path() / "database" / "brenmoor.db").string()).success &&
           DatabaseSchema::CreateAllTables();
  }

  // Members are built in this order and destroyed in reverse: the handler needs the queue, and
  // both must be gone before the folder that holds the database file.
  brenmoor::testing::TempFolder folder;
  DbWriteQueue queue{WriterOptions()};
  DbOperationsHandler handler{FacadeOptions(queue)};
};

// The SMART worker on a scaled clock: it collects through the stand-in
// smartctl, stores one smart_data row per drive and hands the counters on.
TEST_F(SmartCollectionTest, WorkerStoresRowsIncludingTheFailingDisk) {
  SchemaDatabase database;
  ASSERT_TRUE(database.Open());
  DbWriteQueue& queue = database.queue;
  DbOperationsHandler& handler = database.handler;

  // The stop request is shared state outside this test, so one left over from earlier could end
  // the worker before it collects anything.
  ResetServiceStop();
  Workers::WorkerServices services;
  services.collect_smart_data = [this] { return CollectDiskSmartData(Sources(false)); };
  services.store_smart_data = [&handler](const std::vector<DiskSmartData>& data) {
    DbResult result = handler.StoreSmartData(data);
    // Stopping after the first store ends the worker after one round; without it SmartThread,
    // called directly below, would not return.
    RequestStop();
    return result;
  };
  std::vector<std::string> analysed;
  services.process_smart_data = [&analysed](const std::string& drive, int, int, int, int, int, int, int) {
    analysed.push_back(drive);
  };
  Workers::WorkerTiming timing;
  timing.smart_period = 5s;
  // Waits on this clock return at once, so the five-second period costs no real time. The database
  // writer keeps the system runtime.
  brenmoor::platform::FakeRuntime clock(brenmoor::platform::FakeRuntime::Waits::ReturnAtOnce);
  Workers::SmartThread(clock, timing, services);
  ResetServiceStop();
  // Rows go through the queue, so a query made before it drains could miss some of them.
  ASSERT_TRUE(queue.WaitForDrain(10000));

  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(handler
                  .QueryRows("SELECT drive_letter, device_model, health_status, health_percentage, "
                             "reallocated_sectors, pending_sectors, temperature_celsius FROM smart_data "
                             "ORDER BY drive_letter",
                             rows)
                  .success);
  const std::vector<std::vector<std::string>> expected = {
      {"C:", "Fixture NVMe 1TB", "Good", "100", "0", "0", "41"},
      {"D:", "Fixture SATA 2TB", "Bad", "0", "2000", "12", "35"},
      {"E:", "Fixture SATA 2TB", "Bad", "0", "2000", "12", "35"},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(analysed, (std::vector<std::string>{"C:", "D:", "E:"}));
  handler.Shutdown();
}

// From smartctl alone, a drive's CRC count and life are stored where the
// drive reports them (the SATA disk's attribute 199; the NVMe log's 3 % used)
// and are NULL where it does not, as are the wear figures neither gives.
TEST_F(SmartCollectionTest, SmartctlFiguresAreStoredWhereTheDriveGivesThemAndNullElsewhere) {
  SchemaDatabase database;
  ASSERT_TRUE(database.Open());
  EXPECT_EQ(database.handler.StoreSmartData(CollectDiskSmartData(Sources(false))).rows_affected, 3);
  ASSERT_TRUE(database.queue.WaitForDrain(10000));
  std::vector<std::vector<std::string>> rows;
  // IFNULL turns a missing value into the text NULL, which cannot be mistaken for a stored 0.
  ASSERT_TRUE(database.handler
                  .QueryRows("SELECT drive_letter, IFNULL(crc_errors, 'NULL'), IFNULL(ssd_life_left, 'NULL'), "
                             "IFNULL(wear_leveling_count, 'NULL'), IFNULL(media_wearout, 'NULL') FROM smart_data "
                             "ORDER BY drive_letter",
                             rows)
                  .success);
  // The life figure for C: is 100 minus the 3 % used, which gives 97.
  const std::vector<std::vector<std::string>> expected = {{"C:", "NULL", "97", "NULL", "NULL"},
                                                          {"D:", "7", "NULL", "NULL", "NULL"},
                                                          {"E:", "7", "NULL", "NULL", "NULL"}};
  EXPECT_EQ(rows, expected);
  database.handler.Shutdown();
}

// Unknown values are stored as NULL, never as zeros and a full life.
TEST_F(SmartCollectionTest, UnknownValuesAreStoredAsNull) {
  SchemaDatabase database;
  ASSERT_TRUE(database.Open());
  DbWriteQueue& queue = database.queue;
  DbOperationsHandler& handler = database.handler;

  // An empty list is accepted and adds no row, so the query below finds just the three rows stored
  // next.
  EXPECT_EQ(handler.StoreSmartData({}).rows_affected, 0);
  const auto records = CollectDiskSmartData(Sources(true));
  EXPECT_EQ(handler.StoreSmartData(records).rows_affected, 3);
  ASSERT_TRUE(queue.WaitForDrain(10000));
  std::vector<std::vector<std::string>> rows;
  // IS NULL yields 1 for a missing value and 0 for a present one. The failed disk's health of 0
  // percent therefore shows as "0", the unknown disk's as "1".
  ASSERT_TRUE(handler
                  .QueryRows("SELECT drive_letter, health_status, health_percentage IS NULL, "
                             "reallocated_sectors IS NULL, ssd_life_left IS NULL FROM smart_data "
                             "ORDER BY drive_letter",
                             rows)
                  .success);
  // Rows come in text order: "D:" precedes "Disk2" because a colon sorts before the letter i, and
  // "E:" follows both.
  const std::vector<std::vector<std::string>> expected = {
      {"D:", "Bad", "0", "1", "1"}, {"Disk2", "Good", "0", "1", "1"}, {"E:", "Unknown", "1", "1", "1"}};
  EXPECT_EQ(rows, expected);
  handler.Shutdown();
}

}  // namespace
}  // namespace Brenmoor::Database
