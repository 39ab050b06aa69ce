#include "Core/database/database_startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/machine_identity_manager.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "tests/database/database_rig.h"
#include "tests/database/system_root.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::Database::ActiveTimeEventManager;
using Brenmoor::Database::ActiveTimeEventOptions;
using Brenmoor::Database::DatabaseStartup;
using Brenmoor::Database::DatabaseStartupOptions;
using Brenmoor::Database::MachineIdentityManager;
using Brenmoor::Database::MachineIdentityOptions;
using brenmoor::platform::FakeRuntime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;
using Rows = std::vector<std::vector<std::string>>;

// A run of the service whose database is not ready at start: the start-up
// step, the heartbeats that follow, the session manager and the identity
// on the run's own facade, and the database log.
class DatabaseStartupTest : public ::testing::Test {
 protected:
  DatabaseStartupTest() {
    Brenmoor::Logging::SetLogRoot(data_.data_folder());
    Brenmoor::Logging::SetFileLoggingEnabled(true);
    cpuid_->SetVendor("GenuineIntel", 0x16);
  }

  DatabaseStartupOptions Options() {
    DatabaseStartupOptions options;
    options.database = &run_.db();
    options.sessions = &sessions_;
    options.store_identity = [this] {
      MachineIdentityOptions identity;
      identity.database = &run_.db();
      identity.runtime = runtime_;
      identity.system_root = system_.root();
      identity.cpuid = cpuid_;
      identity.user_name = "operator";
      return MachineIdentityManager::InitializeMachineIdentity(identity);
    };
    return options;
  }

  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  }

  std::filesystem::path DatabaseFile() const { return data_.data_folder() / "database" / "brenmoor.db"; }

  // Lines of the database log at this level that hold `text`.
  int DatabaseLogLines(const std::string& level, const std::string& text) const {
    std::istringstream in(brenmoor::testing::ReadFile(data_.data_folder() / "log" / "database.log"));
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos;
    }
    return count;
  }

  Rows Sessions() { return run_.Rows("SELECT start_time, is_active FROM machine_sessions"); }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  brenmoor::testing::SystemRoot system_;
  std::shared_ptr<brenmoor::platform::FakeCpuid> cpuid_ = std::make_shared<brenmoor::platform::FakeCpuid>();
  DatabaseRun run_{runtime_};
  ActiveTimeEventManager sessions_{ActiveTimeEventOptions{&run_.db(), runtime_}};
};

// The file cannot be opened at start (here a folder stands where it goes);
// once it can, the next heartbeat opens it and the run goes on as after a
// normal start: its identity, its session from the time the run began, and
// the parts told once. Until then the state says why, and the log says it
// once, not at every try nor for every refused write.
TEST_F(DatabaseStartupTest, DatabaseThatCouldNotBeOpenedAtStartIsOpenedAtALaterHeartbeat) {
  std::filesystem::create_directories(DatabaseFile());
  DatabaseStartup startup(Options());
  int told = 0;
  startup.AddReadyListener([&] { ++told; });
  const std::int64_t run_began = Now();

  startup.Start();
  EXPECT_FALSE(startup.State().open);
  EXPECT_EQ(startup.State().error, "unable to open database file");
  EXPECT_EQ(sessions_.currentSessionId.load(), 0);
  for (int write = 0; write < 5; ++write) EXPECT_FALSE(run_.db().ExecuteQueuedSQL("SELECT 1;").success);

  for (int minute = 0; minute < 3; ++minute) {
    runtime_->Advance(60s);
    EXPECT_FALSE(startup.Heartbeat());
    EXPECT_FALSE(run_.db().ExecuteQueuedSQL("SELECT 1;").success);
  }
  EXPECT_EQ(startup.State().error, "unable to open database file");
  EXPECT_EQ(told, 0);
  EXPECT_EQ(DatabaseLogLines("ERROR", "Cannot open database: unable to open database file"), 1);
  EXPECT_EQ(DatabaseLogLines("ERROR", "Cannot enqueue - queue not running!"), 1);

  std::filesystem::remove(DatabaseFile());
  runtime_->Advance(60s);
  EXPECT_TRUE(startup.Heartbeat());
  EXPECT_TRUE(startup.State().open);
  EXPECT_EQ(startup.State().error, "");
  EXPECT_EQ(told, 1);
  sessions_.UpdateSessionHeartbeat();  // the host's heartbeat follows
  EXPECT_GT(sessions_.currentSessionId.load(), 0);
  EXPECT_EQ(Sessions(), (Rows{{std::to_string(run_began), "1"}}));
  EXPECT_EQ(run_.Rows("SELECT user_name FROM machine_identity"), (Rows{{"operator"}}));
  EXPECT_TRUE(run_.db().ExecuteQueuedSQL("SELECT 1;").success);

  runtime_->Advance(60s);
  EXPECT_TRUE(startup.Heartbeat());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(DatabaseLogLines("INFO", "Database opened and its tables made after an earlier failure "
                                     "(unable to open database file)"),
            1);
}

// The file opens but its tables cannot be made (the disk is full: here the
// file may not grow past its first pages). Start-up still reaches the
// session step, so the run's session is written, from the time the run
// began, at the first heartbeat that can make the tables.
TEST_F(DatabaseStartupTest, TablesThatCouldNotBeMadeAtStartAreMadeAtALaterHeartbeat) {
  bool disk_full = true;
  DatabaseStartupOptions options = Options();
  options.create_tables = [&] {
    if (disk_full) run_.manager().ExecuteSQL("PRAGMA max_page_count = 2;");
    return Brenmoor::Database::DatabaseSchema::CreateAllTables();
  };
  DatabaseStartup startup(std::move(options));
  const std::int64_t run_began = Now();

  startup.Start();
  EXPECT_FALSE(startup.State().open);
  EXPECT_EQ(startup.State().error, "database or disk is full");
  runtime_->Advance(60s);
  EXPECT_FALSE(startup.Heartbeat());
  EXPECT_EQ(startup.State().error, "database or disk is full");

  disk_full = false;
  runtime_->Advance(60s);
  EXPECT_TRUE(startup.Heartbeat());
  EXPECT_TRUE(startup.State().open);
  sessions_.UpdateSessionHeartbeat();
  EXPECT_EQ(Sessions(), (Rows{{std::to_string(run_began), "1"}}));
  EXPECT_EQ(run_.Rows("SELECT user_name FROM machine_identity"), (Rows{{"operator"}}));
}

}  // namespace
