/*
 * Drives SQLiteManager against real files in a temporary folder: opening and settings, file modes,
 * damaged files, transactions between threads and calls on a closed connection. The fixture's
 * tests build managers on one folder and read results back as text through FirstText. That folder
 * outlives the managers of a test, so a manager opened later meets the file an earlier one left,
 * which the damage tests depend on. One test needs no database and checks how an error number and
 * a folder state become a cause text.
 */
#include "Core/database/sqlite_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "Platform/runtime/fake_runtime.h"
#include "tests/database/database_rig.h"
#include "tests/support/temp_folder.h"
#include "tests/support/umask_scope.h"

namespace {

namespace fs = std::filesystem;
using Brenmoor::Database::SQLiteManager;
using Brenmoor::Database::SQLiteManagerOptions;
using brenmoor::testing::TempFolder;
using brenmoor::testing::UmaskScope;

// A null statement, a failed step and an empty result all give "<no row>", so a broken query shows
// up as a failed comparison and does not crash the test.
std::string FirstText(SQLiteManager& manager, const std::string& sql) {
  auto statement = manager.CreateStatement(sql);
  if (!statement || !statement->Step()) return "<no row>";
  return statement->ColumnText(0);
}

class SQLiteManagerTest : public ::testing::Test {
 protected:
  fs::path DatabasePath() const { return folder_.path() / "database" / "brenmoor.db"; }
  // The second member is the runtime; the test that predicts file names from the time passes a
  // FakeRuntime there in place of null.
  SQLiteManagerOptions Options() const { return SQLiteManagerOptions{folder_.path(), nullptr}; }

  TempFolder folder_;
};

TEST_F(SQLiteManagerTest, FreshDatabaseInTheDataFolderGetsEverySetting) {
  SQLiteManager manager(Options());
  ASSERT_TRUE(manager.Initialize(""));
  EXPECT_EQ(manager.GetDatabasePath(), DatabasePath().string());
  EXPECT_TRUE(fs::exists(DatabasePath()));
  EXPECT_TRUE(fs::is_directory(DatabasePath().parent_path() / "backup"));

  struct Case {
    const char* pragma;
    const char* expected;
  };
  // SQLite answers in numbers: synchronous 1 is NORMAL and temp_store 2 is MEMORY. A negative
  // cache_size counts KiB and not pages. Most of these belong to the connection, so they must be
  // read through the manager's own.
  const Case cases[] = {
      {"PRAGMA journal_mode;", "wal"},        {"PRAGMA synchronous;", "1"},
      {"PRAGMA busy_timeout;", "10000"},      {"PRAGMA cache_size;", "-64000"},
      {"PRAGMA temp_store;", "2"},            {"PRAGMA mmap_size;", "268435456"},
      {"PRAGMA page_size;", "4096"},          {"PRAGMA wal_autocheckpoint;", "1000"},
      {"PRAGMA journal_size_limit;", "4194304"}, {"PRAGMA foreign_keys;", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstText(manager, c.pragma), c.expected) << c.pragma;

  manager.Shutdown();
  EXPECT_FALSE(manager.IsInitialized());
  EXPECT_EQ(manager.GetDatabasePath(), "");
}

// The history names the machine's users and what they ran: the same modes
// whatever the umask, for the database, its journal and its folders.
TEST_F(SQLiteManagerTest, DatabaseModesDoNotFollowTheUmask) {
  // The two masks pull in opposite directions: under 000 a file created as 0666 would stay open to
  // all, and under 077 one created as 0640 would end as 0600. Only modes set apart from the umask
  // pass both rounds.
  for (const mode_t mask : {mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(folder_.path() / "database");
    {
      SQLiteManager manager(Options());
      bool opened = false;
      {
        // The umask belongs to the whole process, so it is changed around the opening alone, and
        // the result is checked after the scope has ended.
        const UmaskScope scope(mask);
        opened = manager.Initialize("");
      }
      ASSERT_TRUE(opened);
      // This write makes sure there is a -wal file to look at. Its mode has to be read before
      // Shutdown, because SQLite removes the file when the last connection closes normally.
      ASSERT_TRUE(manager.ExecuteSQL("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
      EXPECT_EQ(fs::status(DatabasePath().parent_path()).permissions(), fs::perms(0750));
      EXPECT_EQ(fs::status(DatabasePath().parent_path() / "backup").permissions(), fs::perms(0750));
      EXPECT_EQ(fs::status(DatabasePath()).permissions(), fs::perms(0640));
      EXPECT_EQ(fs::status(DatabasePath().string() + "-wal").permissions(), fs::perms(0640));
      manager.Shutdown();
    }
  }
}

TEST_F(SQLiteManagerTest, BareNameLandsInTheDatabaseFolderAndSecondInitializeKeepsTheFirstFile) {
  SQLiteManager manager(Options());
  ASSERT_TRUE(manager.Initialize("other.db"));
  EXPECT_EQ(manager.GetDatabasePath(), (folder_.path() / "database" / "other.db").string());
  // An empty name on a closed manager means brenmoor.db, so the unchanged path below shows that
  // the second call kept the open file while still reporting success.
  ASSERT_TRUE(manager.Initialize(""));
  EXPECT_EQ(manager.GetDatabasePath(), (folder_.path() / "database" / "other.db").string());
}

// A file that SQLite cannot use must not keep the service without a
// database for ever: it is moved aside and a new one takes its place.
TEST_F(SQLiteManagerTest, UnusableFileIsMovedAsideAndANewDatabaseCreated) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& path) {
         // SQLite knows its files by a fixed string in the first bytes. Here those bytes are all
         // 'x', so there is no header to start a repair from.
         brenmoor::testing::WriteFile(path, std::string(8192, 'x') + "this is a text file, not a database");
       }},
      {"damaged pages",
       [this](const fs::path& path) {
         {
           // The writer has to be closed before the damage is done: with rows still in the
           // write-ahead log, SQLite would read the good pages from there and not notice the
           // overwritten ones.
           SQLiteManager writer(Options());
           ASSERT_TRUE(writer.Initialize(""));
           ASSERT_TRUE(writer.ExecuteSQL("CREATE TABLE readings (id INTEGER PRIMARY KEY, text TEXT)"));
           ASSERT_TRUE(writer.ExecuteSQL("CREATE INDEX readings_text ON readings(text)"));
           for (int i = 0; i < 200; ++i) {
             ASSERT_TRUE(writer.ExecuteSQL("INSERT INTO readings (text) VALUES ('reading number " +
                                           std::to_string(i) + " with some padding to fill pages')"));
           }
           writer.Shutdown();
         }
         // Overwrite the b-tree pages after the schema page; the header stays.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         // Page counts from zero, so 1 is the second page: its junk covers bytes 4196 to 6195.
         // Skipping 100 bytes leaves the b-tree header at the start of each page intact, so the
         // damage lies in the content and not in the page type.
         for (std::streamoff page = 1; page < 6; ++page) {
           file.seekp(page * 4096 + 100);
           const std::string junk(2000, '\x5a');
           file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path() / "database");
    fs::create_directories(DatabasePath().parent_path());
    c.damage(DatabasePath());
    const std::string damaged = brenmoor::testing::ReadFile(DatabasePath());

    SQLiteManager manager(Options());
    ASSERT_TRUE(manager.Initialize(""));
    // The damaged file is kept beside the new one for inspection (after the
    // failed repair attempt, which may have rewritten some of its pages).
    ASSERT_FALSE(manager.SetAsideFile().empty());
    const std::string moved = brenmoor::testing::ReadFile(manager.SetAsideFile());
    EXPECT_GE(moved.size(), damaged.size());
    // A repair attempt may change pages, so only the size and the first 16 bytes are compared.
    // These are SQLite's header string in one case and sixteen 'x' in the other, enough to tell
    // that the right file was moved.
    EXPECT_EQ(moved.substr(0, 16), damaged.substr(0, 16));
    EXPECT_EQ(FirstText(manager, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(FirstText(manager, "SELECT COUNT(*) FROM sqlite_master"), "0");
    EXPECT_TRUE(manager.ExecuteSQL("CREATE TABLE fresh (id INTEGER)"));
    EXPECT_EQ(FirstText(manager, "PRAGMA journal_mode;"), "wal");
  }
}

// The 600 texts of about 60 characters are stored in the table and again in the index, some 72000
// bytes in all, so that damage to part of the file has many pages to hit.
void FillDatabase(SQLiteManager& manager, const std::string& label) {
  ASSERT_TRUE(manager.ExecuteSQL("CREATE TABLE history (id INTEGER PRIMARY KEY, text TEXT)"));
  ASSERT_TRUE(manager.ExecuteSQL("CREATE INDEX history_text ON history(text)"));
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(manager.ExecuteSQL("INSERT INTO history (text) VALUES ('" + label + " reading " + std::to_string(i) +
                                   " padded to fill the pages of the file')"));
  }
}

// Each damaged file is kept under a name of its own: a second damage in the
// same second, and a third a minute later, replace none of the copies kept
// before, and each copy is the damaged file as it was.
TEST_F(SQLiteManagerTest, EveryDamagedFileIsKeptUnderANameOfItsOwn) {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
  runtime->SetSystemNow(start);
  struct Damage {
    const char* name;
    void (*damage)(const fs::path&);
    std::chrono::seconds after_start;
    std::string kept_as;
  };
  const std::string base = DatabasePath().string();
  // The expected names follow from the fake clock: the first copy takes the bare second, the
  // second one in the same second gets "_2", and 60 s later 1765000060 is free again and needs no
  // suffix.
  const Damage damages[] = {
      {"random bytes", &brenmoor::testing::DamageWholeFile, std::chrono::seconds(0), base + ".corrupted_1765000000"},
      {"64 KiB zeroed", &brenmoor::testing::ZeroPages, std::chrono::seconds(0), base + ".corrupted_1765000000_2"},
      {"cut in half", &brenmoor::testing::CutInHalf, std::chrono::seconds(60), base + ".corrupted_1765000060"},
  };
  std::vector<std::pair<std::string, std::string>> kept;  // name, content
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    runtime->SetSystemNow(start + d.after_start);
    {
      // The folder is not cleared between rounds, as the earlier copies must survive. This writer
      // opens the new empty database of the round before, which is why FillDatabase can create its
      // table again.
      SQLiteManager writer(SQLiteManagerOptions{folder_.path(), runtime});
      ASSERT_TRUE(writer.Initialize(""));
      FillDatabase(writer, d.name);
      writer.Shutdown();
    }
    d.damage(DatabasePath());
    const std::string damaged = brenmoor::testing::ReadFile(DatabasePath());

    SQLiteManager manager(SQLiteManagerOptions{folder_.path(), runtime});
    ASSERT_TRUE(manager.Initialize(""));
    EXPECT_EQ(manager.SetAsideFile(), d.kept_as);
    EXPECT_EQ(FirstText(manager, "SELECT COUNT(*) FROM sqlite_master"), "0");
    manager.Shutdown();
    kept.emplace_back(d.kept_as, damaged);
    // Each round reads all copies so far again, so a later one that replaced an earlier one is
    // caught. Unlike the test above, the whole content must match the bytes read right after the
    // damage.
    for (const auto& [name, content] : kept) EXPECT_EQ(brenmoor::testing::ReadFile(name), content) << name;
  }
}

// SQLite says "disk I/O error" for a full disk and a read-only mount alike:
// the system's error number of the failed call tells which, else the state
// of the database's folder and file; nothing is made up when neither tells.
TEST(DatabaseFailureCauseTest, ComesFromTheErrorNumberElseFromTheFoldersState) {
  using Brenmoor::Database::DatabaseFolderState;
  const DatabaseFolderState fine;
  DatabaseFolderState read_only_mount;
  // On a read-only mount neither the folder nor the file can be written, so all three flags are
  // set. The mount must still be named as the cause, ahead of the folder and the file.
  read_only_mount.read_only_mount = true;
  read_only_mount.folder_writable = false;
  read_only_mount.file_writable = false;
  DatabaseFolderState full;
  full.out_of_space = true;
  DatabaseFolderState locked_folder;
  locked_folder.folder_writable = false;
  DatabaseFolderState read_only_file;
  read_only_file.file_writable = false;
  struct Case {
    const char* name;
    int system_errno;
    DatabaseFolderState state;
    std::string cause;
  };
  const std::string no_space = "no space left on the data folder's drive";
  const std::string mounted_read_only = "the data folder's drive is mounted read-only";
  // ENOSPC, EDQUOT and EROFS settle the cause by themselves, even against the folder's state. EIO,
  // EPERM and 0 do not, so there the state decides; EISDIR with a default state leaves the text
  // empty.
  const Case cases[] = {
      {"no space", ENOSPC, fine, no_space},
      {"quota", EDQUOT, fine, no_space},
      {"read-only file system", EROFS, fine, mounted_read_only},
      {"the number wins over the folder", ENOSPC, read_only_mount, no_space},
      {"read-only mount", 0, read_only_mount, mounted_read_only},
      {"full drive", EIO, full, no_space},
      {"folder that cannot be written", EPERM, locked_folder, "the database folder cannot be written"},
      {"read-only file", 0, read_only_file, "the database file is read-only"},
      {"nothing tells", EISDIR, fine, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Brenmoor::Database::DatabaseFailureCause(c.system_errno, c.state), c.cause) << c.name;
  }
}

// Another thread's write while a transaction is open must wait for its end,
// not join it and vanish with its rollback.
TEST_F(SQLiteManagerTest, TransactionKeepsOtherThreadsWritesOut) {
  SQLiteManager manager(Options());
  ASSERT_TRUE(manager.Initialize(""));
  ASSERT_TRUE(manager.ExecuteSQL("CREATE TABLE notes (text TEXT)"));

  std::mutex lock;
  std::condition_variable changed;
  bool other_started = false;
  bool other_done = false;
  // Declared outside the callback so that it can be joined after the transaction has ended. A join
  // inside would never return, since the thread waits for that same end.
  std::thread other;
  const bool committed = manager.ExecuteTransaction([&] {
    EXPECT_TRUE(manager.ExecuteSQL("INSERT INTO notes VALUES ('inside')"));
    other = std::thread([&] {
      {
        // The guard ends before the database is used. If the thread held this mutex while its
        // write waits for the transaction, the callback could not get it back from its own wait,
        // and both would hang.
        std::lock_guard guard(lock);
        other_started = true;
      }
      changed.notify_all();
      auto statement = manager.CreateStatement("INSERT INTO notes VALUES (?)");
      statement->BindText(1, "outside");
      statement->Execute();
      std::lock_guard guard(lock);
      other_done = true;
      changed.notify_all();
    });
    std::unique_lock wait(lock);
    changed.wait(wait, [&] { return other_started; });
    // Give a write that could slip in the time to do so.
    changed.wait_for(wait, std::chrono::milliseconds(200), [&] { return other_done; });
    EXPECT_FALSE(other_done);
    return false;
  });
  other.join();

  EXPECT_FALSE(committed);
  // A write that joined the transaction would be rolled back with it and leave no text at all, and
  // a rollback that did nothing would leave "inside" in the list as well.
  EXPECT_EQ(FirstText(manager, "SELECT group_concat(text) FROM notes"), "outside");
}

TEST_F(SQLiteManagerTest, TransactionCommitsOnTrueAndRollsBackOnException) {
  SQLiteManager manager(Options());
  ASSERT_TRUE(manager.Initialize(""));
  ASSERT_TRUE(manager.ExecuteSQL("CREATE TABLE notes (text TEXT)"));

  EXPECT_TRUE(manager.ExecuteTransaction([&] { return manager.ExecuteSQL("INSERT INTO notes VALUES ('kept')"); }));
  // The return type is spelled out because the body ends in a throw and would otherwise be deduced
  // as void.
  EXPECT_FALSE(manager.ExecuteTransaction([&]() -> bool {
    manager.ExecuteSQL("INSERT INTO notes VALUES ('lost')");
    throw std::runtime_error("disk gone");
  }));
  EXPECT_EQ(FirstText(manager, "SELECT group_concat(text) FROM notes"), "kept");
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(manager.BeginTransaction());
  EXPECT_TRUE(manager.CommitTransaction());
}

TEST_F(SQLiteManagerTest, ClosedConnectionAndFailedPreparationAnswerSafely) {
  SQLiteManager manager(Options());
  EXPECT_FALSE(manager.ExecuteSQL("SELECT 1"));
  EXPECT_EQ(manager.PrepareStatement("SELECT 1"), nullptr);
  EXPECT_EQ(manager.CreateStatement("SELECT 1"), nullptr);
  EXPECT_EQ(manager.GetLastError(), "Database not initialized");
  EXPECT_EQ(manager.GetLastInsertRowId(), -1);
  EXPECT_FALSE(manager.PerformCheckpoint("PASSIVE").success);

  ASSERT_TRUE(manager.Initialize(""));
  // On an open database a statement that cannot be prepared is still an object, not null as above.
  // Callers have to ask IsValid, since its columns read as "", 0 and null, just like real values.
  auto broken = manager.CreateStatement("SELECT nothing FROM nowhere");
  ASSERT_NE(broken, nullptr);
  EXPECT_FALSE(broken->IsValid());
  EXPECT_FALSE(broken->BindInt(1, 5));
  EXPECT_FALSE(broken->BindText(1, "x"));
  EXPECT_FALSE(broken->Step());
  EXPECT_FALSE(broken->Execute());
  EXPECT_EQ(broken->ColumnText(0), "");
  EXPECT_EQ(broken->ColumnInt64(0), 0);
  EXPECT_TRUE(broken->IsNull(0));
}

TEST_F(SQLiteManagerTest, CheckpointOfAnEmptyWalSucceeds) {
  SQLiteManager manager(Options());
  ASSERT_TRUE(manager.Initialize(""));
  ASSERT_TRUE(manager.ExecuteSQL("CREATE TABLE t (x)"));
  // Creating the table left frames in the log. TRUNCATE moves them into the database and empties
  // the log, so the passive checkpoint after it has zero frames to report.
  ASSERT_TRUE(manager.ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);"));
  const auto result = manager.PerformCheckpoint("PASSIVE");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.busy, 0);
  EXPECT_EQ(result.logFrames, 0);
}

}  // namespace
