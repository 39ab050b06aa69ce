#include "Core/database/database_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/alert.h"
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

  // The service host's own lines of the start-up, as "LEVEL text".
  std::vector<std::string> host_lines_;
  DatabaseStartupOptions LoggedOptions() {
    DatabaseStartupOptions options = Options();
    options.log = [this](Brenmoor::Logging::LogLevel level, const std::string& text) {
      host_lines_.push_back(std::string(level == Brenmoor::Logging::LogLevel::Warn ? "WARN " : "other ") + text);
    };
    return options;
  }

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

// Two damaged databases in a row (the whole file overwritten, then 64 KiB
// of the new one's pages zeroed): each start keeps the damaged file under a
// name of its own, makes a new database, and says so in the host's log and
// at WARN in the database's, and its state names the kept file. The second
// start replaces nothing the first kept.
TEST_F(DatabaseStartupTest, EachStartThatSetsADamagedDatabaseAsideKeepsItAndSaysSo) {
  struct Round {
    const char* history;
    void (*damage)(const std::filesystem::path&);
  };
  const Round rounds[] = {
      {"first history", &brenmoor::testing::DamageWholeFile},
      {"second history", &brenmoor::testing::ZeroPages},
  };
  std::vector<std::pair<std::string, std::string>> kept;  // name, content
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.history);
    run_.Open();
    ASSERT_TRUE(run_.db().ExecuteSQL("CREATE TABLE history (text TEXT)").success);
    for (int i = 0; i < 600; ++i) {
      ASSERT_TRUE(run_.db().ExecuteSQL("INSERT INTO history VALUES ('" + std::string(round.history) + " " +
                                       std::to_string(i) + " padded to fill the pages of the file')").success);
    }
    ASSERT_TRUE(run_.db().Shutdown().success);
    round.damage(DatabaseFile());
    const std::string damaged = brenmoor::testing::ReadFile(DatabaseFile());
    host_lines_.clear();

    DatabaseStartup startup(LoggedOptions());
    startup.Start();
    ASSERT_TRUE(startup.State().open) << startup.State().error;
    const std::string moved = startup.State().set_aside;
    EXPECT_EQ(moved.rfind(DatabaseFile().string() + ".corrupted_", 0), 0u) << moved;
    for (const auto& [name, content] : kept) EXPECT_NE(moved, name);
    kept.emplace_back(moved, damaged);
    for (const auto& [name, content] : kept) EXPECT_EQ(brenmoor::testing::ReadFile(name), content) << name;
    EXPECT_EQ(run_.Rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'history'"), (Rows{{"0"}}));

    const std::string told = "The database was damaged: it was set aside as " + moved + " and a new, empty one was made";
    EXPECT_EQ(std::count(host_lines_.begin(), host_lines_.end(), "WARN " + told), 1);
    EXPECT_EQ(DatabaseLogLines("WARN", "[DB] Corrupted database moved to: " + moved), 1);
    // The log's last word on it is the new database, not the failed repair.
    std::istringstream log(brenmoor::testing::ReadFile(data_.data_folder() / "log" / "database.log"));
    std::string last_warning;
    for (std::string line; std::getline(log, line);) {
      if (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos) last_warning = line;
    }
    EXPECT_NE(last_warning.find("A new, empty database was made at " + DatabaseFile().string() +
                                "; the damaged one, with the history before it, is kept as " + moved),
              std::string::npos)
        << last_warning;
    ASSERT_TRUE(run_.db().Shutdown().success);
  }
}

// While the database waits for its next try (its tables could not be made
// on a full disk), what asks it is told that it is not open, as before its
// first open, not that the service is shutting down.
TEST_F(DatabaseStartupTest, WhileTheDatabaseWaitsForItsNextTryItIsNotOpen) {
  DatabaseStartupOptions options = Options();
  options.create_tables = [this] {
    run_.manager().ExecuteSQL("PRAGMA max_page_count = 2;");
    return Brenmoor::Database::DatabaseSchema::CreateAllTables();
  };
  DatabaseStartup startup(std::move(options));
  startup.Start();
  ASSERT_FALSE(startup.State().open);

  std::vector<Brenmoor::Database::Alert> alerts;
  const auto listed = run_.db().QueryActiveAlerts(alerts);
  EXPECT_FALSE(listed.success);
  EXPECT_EQ(listed.error, "Database not initialized");
  EXPECT_EQ(listed.error_code, -101);
  Rows rows;
  EXPECT_EQ(run_.db().QueryRows("SELECT 1", rows).error, "Database not initialized");
}

// A database file or folder that cannot be written (made immutable here,
// which holds for root too) is named as the reason, after SQLite's word.
TEST_F(DatabaseStartupTest, AFileOrFolderThatCannotBeWrittenIsTheReasonGiven) {
  struct Case {
    const char* name;
    bool file_too;  // a database made before, then the flag on the file
    std::string cause;
  };
  // SQLite's own word follows in brackets; it differs with the step that met
  // the flag ("database or disk is full", "the tables could not be
  // created"), so only the cause in front is held here.
  const Case cases[] = {
      {"read-only database file", true, "the database file is read-only ("},
      {"folder that cannot be written", false, "the database folder cannot be written ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DatabaseFile().parent_path());
    if (c.file_too) {
      run_.Open();
      ASSERT_TRUE(run_.db().Shutdown().success);
    } else {
      std::filesystem::create_directories(DatabaseFile().parent_path());
    }
    const std::filesystem::path locked = c.file_too ? DatabaseFile() : DatabaseFile().parent_path();
    brenmoor::testing::ImmutableScope immutable(locked);
    if (!immutable.held()) GTEST_SKIP() << "cannot make " << locked << " immutable here";
    DatabaseStartup startup(Options());
    startup.Start();
    EXPECT_FALSE(startup.State().open);
    EXPECT_EQ(startup.State().error.rfind(c.cause, 0), 0u) << startup.State().error;
  }
}

}  // namespace
