/*
 * Checks how a machine id is derived from CPU vendor, network address and host name, and how the
 * identity row carrying it is created, refreshed and read back. The sources come from a fake CPUID
 * and a fake system root, and time from a fake clock, so ids and timestamps can be compared
 * exactly. Database tests open a DatabaseRun first, pass its handler through the options, and read
 * the result with the loaders or with plain SQL. Where a write may still sit in the queue, the
 * test drains it before reading. The last tests feed the loaders odd or absent rows directly.
 */
#include "Core/database/machine_identity_manager.h"

#include <gtest/gtest.h>

#include "Core/database/inventory_readers.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "tests/database/database_rig.h"
#include "tests/database/system_root.h"

namespace {

using Brenmoor::Database::LoadLatestInventorySnapshot;
using Brenmoor::Database::LoadMachineIdentity;
using Brenmoor::Database::MachineIdentityManager;
using Brenmoor::Database::MachineIdentityOptions;
using brenmoor::platform::FakeCpuid;
using brenmoor::platform::FakeRuntime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::SystemRoot;
using brenmoor::testing::TempDataFolder;
using Kind = brenmoor::testing::SystemRoot::Kind;

// The clock in runtime_ is shared by the options and by each DatabaseRun, so one Advance moves
// both the writer's waits and the timestamps written to the row. GoogleTest builds a new fixture
// for each test, so adapters and host names set in one do not reach the next.
class MachineIdentityTest : public ::testing::Test {
 protected:
  // The null default suits calls that only derive values; InitializeMachineIdentity is given a
  // database.
  MachineIdentityOptions Options(Brenmoor::Database::DbOperationsHandler* database = nullptr) {
    MachineIdentityOptions options;
    options.database = database;
    options.runtime = runtime_;
    options.system_root = system_.root();
    options.cpuid = cpuid_;
    // The apostrophe would end a quoted SQL literal early, so reading this name back unchanged
    // shows that the insert handles quotes.
    options.user_name = "O'Brien";
    return options;
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  SystemRoot system_;
  std::shared_ptr<FakeCpuid> cpuid_ = [] {
    auto cpuid = std::make_shared<FakeCpuid>();
    cpuid->SetVendor("GenuineIntel", 0x16);
    return cpuid;
  }();
};

// The id must survive restarts and network changes that add or remove
// virtual adapters: only a wired adapter of real hardware counts.
TEST_F(MachineIdentityTest, PrimaryAddressIsTheFirstWiredAdapterOfRealHardware) {
  // An adapter needs both the wired kind and type "1" to count: the last case is wired but has
  // type "32" and yields an empty address.
  struct Adapter {
    const char* name;
    Kind kind;
    const char* address;
    const char* type;
  };
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    const char* expected;
  };
  // Rejected adapters are added first and br0 and enp1s0 also sort before the expected one, so
  // taking the first entry would fail. The upper-case address must come back in lower case.
  const std::vector<Case> cases = {
      {"only virtual adapters",
       {{"ifb0", Kind::Virtual, "16:5d:9c:46:82:9f", "1"},
        {"lo", Kind::Virtual, "00:00:00:00:00:00", "772"},
        {"br0", Kind::Virtual, "02:42:ac:11:00:01", "1"}},
       ""},
      {"virtual adapters sorted before the wired one",
       {{"br0", Kind::Virtual, "02:42:ac:11:00:01", "1"},
        {"ifb0", Kind::Virtual, "16:5d:9c:46:82:9f", "1"},
        {"eth0", Kind::Wired, "52:54:00:AA:BB:CC", "1"}},
       "52:54:00:aa:bb:cc"},
      {"wireless only", {{"wlan0", Kind::Wireless, "a4:c3:f0:11:22:33", "1"}}, ""},
      {"wireless before wired",
       {{"enp1s0", Kind::Wireless, "a4:c3:f0:11:22:33", "1"}, {"enp2s0", Kind::Wired, "00:1a:2b:3c:4d:5e", "1"}},
       "00:1a:2b:3c:4d:5e"},
      {"hardware that is not Ethernet", {{"ib0", Kind::Wired, "80:00:02:08:fe:80", "32"}}, ""},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one case's adapters from answering for the next.
    SystemRoot system;
    for (const Adapter& a : c.adapters) system.AddAdapter(a.name, a.kind, a.address, a.type);
    MachineIdentityOptions options;
    options.system_root = system.root();
    EXPECT_EQ(MachineIdentityManager::GetPrimaryMacAddress(options), c.expected) << c.name;
  }
}

TEST_F(MachineIdentityTest, MachineIdIsStableAndFollowsItsThreeSources) {
  system_.AddAdapter("ifb0", Kind::Virtual, "16:5d:9c:46:82:9f");
  system_.AddAdapter("eth0", Kind::Wired, "02:fc:00:00:00:01");
  const std::string first = MachineIdentityManager::GenerateMachineId(Options());
  EXPECT_EQ(MachineIdentityManager::GenerateMachineId(Options()), first);
  EXPECT_EQ(MachineIdentityManager::GetCpuIdentifier(Options()), "GenuineIntel");
  EXPECT_EQ(MachineIdentityManager::GetLocalComputerName(Options()), "bench-host");
  EXPECT_EQ(MachineIdentityManager::GetWindowsVersionString(Options()),
            "Debian GNU/Linux 12 (bookworm) (Build 6.1.0-13-amd64)");

  // 64-bit FNV-1a of the three texts, in lower-case hex.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The texts are joined without a separator in the order vendor, address, host name: 12 + 17 + 10
  // = 39 bytes. The virtual ifb0 address takes no part. The multiplication relies on unsigned
  // 64-bit wrap-around.
  for (unsigned char byte : std::string("GenuineIntel02:fc:00:00:00:01bench-host")) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen hex digits plus the terminator. The format does not pad, so a hash with leading zero
  // digits gives a shorter id.
  char expected[17];
  std::snprintf(expected, sizeof(expected), "%llx", static_cast<unsigned long long>(hash));
  EXPECT_EQ(first, expected);

  // Only the host name changes here, so a different id can come from nothing else.
  system_.SetHostName("renamed-host");
  EXPECT_NE(MachineIdentityManager::GenerateMachineId(Options()), first);
}

TEST_F(MachineIdentityTest, IdentityIsCreatedOnceAndReadBack) {
  system_.AddAdapter("eth0", Kind::Wired, "02:fc:00:00:00:01");
  DatabaseRun run(runtime_);
  run.Open();
  EXPECT_FALSE(LoadMachineIdentity(&run.db()).has_value());

  MachineIdentityManager::InitializeMachineIdentity(Options(&run.db()));
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  const auto created = LoadMachineIdentity(&run.db());
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->machine_id, MachineIdentityManager::GenerateMachineId(Options()));
  EXPECT_EQ(created->user_name, "O'Brien");
  EXPECT_EQ(created->company_name, "--");
  EXPECT_EQ(created->user_full_name, "--");
  EXPECT_EQ(created->computer_name, "bench-host");
  EXPECT_EQ(created->primary_mac_address, "02:fc:00:00:00:01");
  EXPECT_EQ(created->motherboard_serial, "Not Available");
  EXPECT_EQ(created->installation_type, "new");
  // The clock has not been advanced since the call, so both timestamps must equal this second
  // exactly.
  const std::int64_t installed =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  EXPECT_EQ(created->installation_date, installed);
  EXPECT_EQ(created->last_seen, installed);

  // One hour is 3600 seconds: the second call must move last_seen by that much, keep
  // installation_date and add no second row.
  runtime_->Advance(std::chrono::hours(1));
  MachineIdentityManager::InitializeMachineIdentity(Options(&run.db()));
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM machine_identity"), (std::vector<std::vector<std::string>>{{"1"}}));
  const auto refreshed = LoadMachineIdentity(&run.db());
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->installation_date, installed);
  EXPECT_EQ(refreshed->last_seen, installed + 3600);
}

// A first start whose identity row the database did not take (as on a full
// disk) says so, and a later call writes the row; a closed database is no
// identity either.
TEST_F(MachineIdentityTest, AnIdentityTheDatabaseRefusedIsWrittenByALaterCall) {
  DatabaseRun closed(runtime_);
  EXPECT_FALSE(MachineIdentityManager::InitializeMachineIdentity(Options(&closed.db())));

  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.db().ExecuteSQL("PRAGMA query_only = ON").success);
  EXPECT_FALSE(MachineIdentityManager::InitializeMachineIdentity(Options(&run.db())));
  ASSERT_TRUE(run.db().ExecuteSQL("PRAGMA query_only = OFF").success);
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM machine_identity"), (std::vector<std::vector<std::string>>{{"0"}}));

  EXPECT_TRUE(MachineIdentityManager::InitializeMachineIdentity(Options(&run.db())));
  EXPECT_EQ(run.Rows("SELECT machine_id FROM machine_identity"),
            (std::vector<std::vector<std::string>>{{MachineIdentityManager::GenerateMachineId(Options())}}));
  // With the row already present the call still reports success, and the count below stays at 1.
  EXPECT_TRUE(MachineIdentityManager::InitializeMachineIdentity(Options(&run.db())));
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM machine_identity"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// The services that start after the database read the identity row at once
// (the inventory store, the first-run page): it must be there when the
// start-up call returns, whatever the writer thread is doing.
TEST_F(MachineIdentityTest, IdentityRowIsThereWhenTheCallReturnsWhileTheWriterWaits) {
  // The writer holds every job until the fake clock passes its start delay.
  DatabaseRun run(runtime_, std::chrono::hours(1));
  run.Open();
  MachineIdentityManager::InitializeMachineIdentity(Options(&run.db()));
  // There is no drain here on purpose: the clock never moves, so a row left to the writer would
  // still be queued and this select would come back empty.
  EXPECT_EQ(run.Rows("SELECT machine_id, user_name FROM machine_identity"),
            (std::vector<std::vector<std::string>>{{MachineIdentityManager::GenerateMachineId(Options()), "O'Brien"}}));
}

TEST_F(MachineIdentityTest, ReadersToleratePoorNumbersAndReturnTheNewestSnapshotOfThisMachine) {
  DatabaseRun run(runtime_);
  run.Open();
  // SQLite stores text such as 'yesterday' even in a numeric column, which is how bad values can
  // reach the readers. The 'foreign' snapshot has the highest timestamp, 300, but belongs to the
  // other machine, so the newest one for m1 is 'new' at 200.
  const char* rows[] = {
      "INSERT INTO machine_identity (machine_id, computer_name, installation_date, last_seen, total_runtime_hours) "
      "VALUES ('m1', 'pc', 1700000000, 'yesterday', 'lots')",
      "INSERT INTO machine_identity (machine_id, computer_name) VALUES ('other', 'pc2')",
      "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, snapshot_hash, change_detected) "
      "VALUES ('old', 'm1', 100, 'h1', 0), ('new', 'm1', 200, 'h2', NULL), ('foreign', 'other', 300, 'h3', 1)",
      "INSERT INTO hardware_components (snapshot_id, component_type, component_index, properties) VALUES "
      "('old', 'CPU', 0, NULL), ('new', 'CPU', 0, NULL), ('new', 'Disk', 1, '{\"size_gb\": 512}'), "
      "('new', 'GPU', 'first', NULL), ('new', 'OS', 0, 'not json'), ('foreign', 'Memory', 0, NULL)",
  };
  for (const char* sql : rows) ASSERT_TRUE(run.manager().ExecuteSQL(sql)) << sql;

  const auto identity = LoadMachineIdentity(&run.db());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->machine_id, "m1");
  EXPECT_EQ(identity->installation_date, 1700000000);
  // Text where a number belongs reads as zero and does not lose the whole row.
  EXPECT_EQ(identity->last_seen, 0);
  EXPECT_EQ(identity->total_runtime_hours, 0.0);

  const auto snapshot = LoadLatestInventorySnapshot(&run.db());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->snapshot_id, "new");
  EXPECT_EQ(snapshot->machine_id, "m1");
  EXPECT_EQ(snapshot->timestamp, 200);
  EXPECT_EQ(snapshot->snapshot_hash, "h2");
  // The column is NULL in this row, and the reader takes that as changed.
  EXPECT_TRUE(snapshot->change_detected);
  ASSERT_EQ(snapshot->components.size(), 3u);  // the GPU row's index is not a number
  // The expected order is CPU, Disk, OS. Sorting by component_index alone would put OS (0) ahead
  // of Disk (1).
  EXPECT_EQ(snapshot->components[0].component_type, "CPU");
  EXPECT_TRUE(snapshot->components[0].properties.isNull());
  EXPECT_EQ(snapshot->components[1].component_type, "Disk");
  EXPECT_EQ(snapshot->components[1].component_index, 1);
  EXPECT_EQ(snapshot->components[1].properties["size_gb"].asInt(), 512);
  EXPECT_EQ(snapshot->components[2].component_type, "OS");
  // Unparsable properties become null and the component is kept, unlike the GPU row, which is
  // dropped for its index.
  EXPECT_TRUE(snapshot->components[2].properties.isNull());
}

TEST_F(MachineIdentityTest, ReadersAnswerEmptyWithoutDatabaseOrRows) {
  DatabaseRun run(runtime_);
  // Before Open the loaders must answer with an empty optional.
  EXPECT_FALSE(LoadMachineIdentity(&run.db()).has_value());
  EXPECT_FALSE(LoadLatestInventorySnapshot(&run.db()).has_value());
  run.Open();
  // An identity without snapshots is a valid state: the first loader finds the row while the
  // second still returns nothing.
  ASSERT_TRUE(run.manager().ExecuteSQL("INSERT INTO machine_identity (machine_id, computer_name) VALUES ('m1', 'pc')"));
  EXPECT_TRUE(LoadMachineIdentity(&run.db()).has_value());
  EXPECT_FALSE(LoadLatestInventorySnapshot(&run.db()).has_value());
}

}  // namespace
