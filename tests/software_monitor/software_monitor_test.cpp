/*
 * Drives SoftwareMonitor over an in-memory registry and a fake clock. A typical test writes
 * Uninstall keys, starts the monitor, changes the keys, advances the clock by the five-minute scan
 * interval and calls CheckForChanges, which compares a new scan with the known list. The database
 * tests also follow the records into SQLite; those writes pass through a queue, so the tests drain
 * it before they count rows. Post-install checks run on threads that wait on the fake clock, so a
 * test must know that they are waiting before it advances the time.
 */
#include "Core/system-monitoring/software_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "Platform/registry/fake_registry.h"
#include "Platform/registry/installed_packages.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/database/database_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::SystemMonitoring {
namespace {

using brenmoor::platform::FakeRegistryStore;
using brenmoor::platform::FakeRuntime;
using brenmoor::platform::Registry;
using brenmoor::platform::RegistryRoot;
using brenmoor::platform::RegistryStatus;
using brenmoor::platform::RegistryStore;
using namespace std::chrono_literals;

// The scan reads three places: this path under LocalMachine and under CurrentUser, and kWow64
// under LocalMachine.
constexpr const char* kNative = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kWow64 = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One Uninstall entry as Add writes it. The subkey decides which registry key is meant: adding the
// same subkey again with another version is how a test updates a program.
struct Program {
  std::string subkey;
  std::string name;  // empty: no DisplayName
  std::string version;
  std::string publisher;
};

// A store whose trees can be made unreadable, as a damaged registry file is.
class BreakableStore final : public RegistryStore {
 public:
  RegistryStatus Read(RegistryRoot root,
                      const std::function<RegistryStatus(const brenmoor::platform::Hive&)>& read) override {
    // A broken tree answers before the callback runs, so the caller gets an error and no partial
    // data.
    if (broken_[static_cast<size_t>(root)]) return RegistryStatus::StorageError;
    return inner_.Read(root, read);
  }
  // Break has no effect here: keys can still be written while their tree cannot be read.
  RegistryStatus Modify(RegistryRoot root,
                        const std::function<RegistryStatus(brenmoor::platform::Hive&)>& change) override {
    return inner_.Modify(root, change);
  }
  void Break(RegistryRoot root, bool broken) { broken_[static_cast<size_t>(root)] = broken; }

 private:
  FakeRegistryStore inner_;
  // One flag per root, indexed by the enum's value, so a further RegistryRoot needs a larger
  // array.
  std::atomic<bool> broken_[3] = {false, false, false};
};

class SoftwareMonitorTest : public ::testing::Test {
 protected:
  // The machine's Uninstall key exists even with nothing listed in it.
  void SetUp() override { ASSERT_TRUE(registry_->CreateKey(RegistryRoot::LocalMachine, kNative)); }

  // Creates the key or reuses an existing one. An empty name writes no DisplayName but does not
  // delete one that is already there. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void Add(const Program& program, RegistryRoot root = RegistryRoot::LocalMachine, const char* path = kNative) {
    auto key = registry_->CreateKey(root, std::string(path) + "\\" + program.subkey);
    ASSERT_TRUE(key);
    if (!program.name.empty()) key->WriteValue("DisplayName", program.name);
    key->WriteValue("DisplayVersion", program.version);
    key->WriteValue("Publisher", program.publisher);
  }
  void Remove(const std::string& subkey, RegistryRoot root = RegistryRoot::LocalMachine) {
    ASSERT_EQ(registry_->DeleteKey(root, std::string(kNative) + "\\" + subkey), RegistryStatus::Ok);
  }

  // The callbacks capture the fixture, so a monitor must not outlive it. Monitors are locals of
  // the test bodies and are gone before the fixture is destroyed.
  SoftwareMonitorOptions Options() {
    SoftwareMonitorOptions options;
    options.runtime = runtime_;
    options.registry = registry_;
    // Read again at each call, so a test can raise memory_load_ between the baseline and the
    // post-install measurement. It is atomic because the check measures on its own thread.
    options.read_memory_load = [this]() -> std::optional<double> { return memory_load_.load(); };
    options.read_cpu_busy = []() -> std::optional<double> { return 10.0; };
    // Called from the thread of a post-install check while the test may be reading the list, hence
    // the lock on both sides.
    options.submit_proposal = [this](const DegradationProposal& proposal) {
      std::lock_guard lock(proposals_mutex_);
      proposals_.push_back(proposal);
    };
    return options;
  }

  // Joins name and version with one space. A program without a version therefore ends in a space,
  // as "Big " does below.
  static std::vector<std::string> Names(const std::vector<SoftwareInfo>& list) {
    std::vector<std::string> names;
    for (const auto& info : list) names.push_back(info.name + " " + info.version);
    return names;
  }
  // Keys look like "update:Editor". Two changes of the same type and name would fall together, so
  // the number of changes has to be checked on the vector, not on this map.
  static std::map<std::string, SoftwareChange> ByName(const std::vector<SoftwareChange>& changes) {
    std::map<std::string, SoftwareChange> map;
    for (const auto& change : changes) map[change.change_type + ":" + change.software_name] = change;
    return map;
  }

  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<BreakableStore> store_ = std::make_shared<BreakableStore>();
  // Must stay below store_: members are initialised in the order of their declaration, and this
  // one takes the store.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(store_);
  std::atomic<double> memory_load_{40.0};
  std::mutex proposals_mutex_;
  std::vector<DegradationProposal> proposals_;
};

TEST_F(SoftwareMonitorTest, ExclusionRules) {
  struct Case {
    const char* name;
    const char* publisher;
    bool kept;
  };
  // Microsoft's Windows parts are dropped only when the publisher is exactly "Microsoft
  // Corporation"; a trailing space or lower case keeps them, and so does SQL in the name. Update
  // and hotfix names are dropped for Acme too. The KB rule minds case: KB5005565 goes and
  // kb5005565 stays.
  const Case cases[] = {
      {"Microsoft Visual Studio Installer", "Microsoft Corporation", true},
      {"Microsoft Office Professional", "Microsoft Corporation", true},
      {"Windows PC Health Check", "Microsoft Corporation", false},
      {"Windows Terminal Preview", "Someone Else", true},
      {"Microsoft Edge", "Microsoft Corporation", true},
      {"Windows Thing", "Microsoft Corporation ", true},
      {"Windows Thing", "microsoft corporation", true},
      {"Microsoft .NET Runtime", "Microsoft Corporation", true},
      {"Windows SQL Tools", "Microsoft Corporation", true},
      {"Security Update for Foo", "Acme", false},
      {"Foo Hotfix 3", "Acme", false},
      {"KB5005565", "Acme", false},
      {"kb5005565", "Acme", true},
      {"Update for Foo", "Acme", false},
  };
  for (const auto& c : cases) {
    SoftwareInfo info;
    info.name = c.name;
    info.publisher = c.publisher;
    EXPECT_EQ(SoftwareMonitor::ShouldIncludeSoftware(info), c.kept) << c.name << " / " << c.publisher;
  }
}

TEST_F(SoftwareMonitorTest, ScanReadsAllThreeKeysSortedWithoutRepeats) {
  // Without a DisplayName the subkey's name is used as the program's name. That is also why the
  // next entry falls under the KB rule although it has no name of its own.
  Add({"{1234-GUID}", "", "1.0", "Acme"});
  Add({"KB5005565", "", "1", "Acme"});
  Add({"kb5005565", "", "1", "Acme"}, RegistryRoot::CurrentUser);  // key names ignore case: another tree
  Add({"zoom", "Zoom", "5.0", "Zoom Inc"}, RegistryRoot::CurrentUser);
  Add({"adobe", "adobe", "10.0", "Adobe"});
  // Same name and version as the native entry, so the two become one. The 9.0 entry below differs
  // in version and stays as a second adobe.
  Add({"adobe32", "adobe", "10.0", "Adobe"}, RegistryRoot::LocalMachine, kWow64);
  Add({"adobe32b", "adobe", "9.0", "Adobe"}, RegistryRoot::LocalMachine, kWow64);
  Add({"health", "Windows PC Health Check", "3", "Microsoft Corporation"});
  auto big = registry_->CreateKey(RegistryRoot::LocalMachine, std::string(kNative) + "\\big");
  big->WriteValue("DisplayName", std::string("Big"));
  // The largest value a DWORD holds, taken as KiB: 4294967295 times 1024 is 4398046510080 bytes,
  // which only fits in 64 bits.
  big->WriteValue("EstimatedSize", std::uint32_t{0xFFFFFFFFu});
  big->WriteValue("InstallLocation", std::string(2000, 'x'));
  big->WriteValue("UninstallString", std::string("remove big"));

  SoftwareMonitor monitor(nullptr, Options());
  const auto list = monitor.ScanRegistry();
  // The order is by bytes: capitals come before small letters and the brace comes last. Versions
  // are compared as text, so 10.0 stands before 9.0.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Big ", "Zoom 5.0", "adobe 10.0", "adobe 9.0", "kb5005565 1",
                                                   "{1234-GUID} 1.0"}));
  EXPECT_EQ(list[0].size_bytes, 1024LL * 4294967295LL);
  EXPECT_EQ(list[0].install_location, "") << "a value longer than the buffer reads as missing";
  EXPECT_EQ(list[0].uninstall_string, "remove big");
  EXPECT_EQ(list[0].registry_key, std::string(kNative) + "\\big");
}

TEST_F(SoftwareMonitorTest, DetectionTellsInstallsUpdatesAndUninstallsApart) {
  SoftwareMonitor monitor(nullptr, Options());
  const auto info = [](std::string name, std::string version, std::string publisher = "P") {
    SoftwareInfo i;
    i.name = std::move(name);
    i.version = std::move(version);
    i.publisher = std::move(publisher);
    i.install_location = "/opt/" + i.name;
    i.size_bytes = 42;
    return i;
  };
  // Compared with the list below, Editor has a new version, which is an update. Player differs
  // only in its publisher, which is no change. Old Name and New Name are an uninstall and an
  // install, as nothing links them. Dup loses one of two versions but keeps an entry of that name,
  // which counts as nothing. That leaves three changes.
  const std::vector<SoftwareInfo> before = {info("Editor", "1.0"), info("Player", "2"), info("Old Name", "1"),
                                            info("Dup", "10.0"), info("Dup", "9.0")};
  const std::vector<SoftwareInfo> after = {info("Editor", "1.1"), info("Player", "2", "Other publisher"),
                                           info("New Name", "1"), info("Dup", "9.0")};
  // The current list comes first and the earlier one second; swapped, installs would read as
  // uninstalls.
  const auto changes = monitor.DetectChanges(after, before);
  ASSERT_EQ(changes.size(), 3u);
  const auto by_name = ByName(changes);
  const auto& update = by_name.at("update:Editor");
  EXPECT_EQ(update.version_before, "1.0");
  EXPECT_EQ(update.version_after, "1.1");
  EXPECT_EQ(update.install_location, "/opt/Editor");
  const auto& uninstall = by_name.at("uninstall:Old Name");
  EXPECT_EQ(uninstall.version_before, "1");
  EXPECT_EQ(uninstall.version_after, "");
  // An uninstall keeps the size of the removed program but not its location.
  EXPECT_EQ(uninstall.install_location, "");
  EXPECT_EQ(uninstall.size_bytes, 42);
  EXPECT_EQ(by_name.at("install:New Name").version_before, "");
  // Uninstalls come after the installs and updates.
  EXPECT_EQ(changes.back().change_type, "uninstall");
  for (const auto& change : changes) {
    EXPECT_EQ(change.change_id.size(), 32u);
    EXPECT_EQ(change.change_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // All changes of one comparison share one time, while their ids differ.
    EXPECT_EQ(change.timestamp, changes[0].timestamp);
  }
  EXPECT_NE(changes[0].change_id, changes[1].change_id);
}

// Five minutes as they pass: the wall clock set back an hour or on by a
// day neither holds the next scan nor brings it early.
TEST_F(SoftwareMonitorTest, RescansEveryFiveMinutesWhateverTheWallClockDoes) {
  Add({"a", "A", "1", "P"});
  SoftwareMonitor monitor(nullptr, Options());
  EXPECT_TRUE(monitor.CheckForChanges().empty()) << "disabled";
  monitor.StartMonitoring();
  Add({"b", "B", "1", "P"});
  // Nine steps of 30 seconds make 4:30, so B stays unseen although it was added right after the
  // start. The tenth step reaches five minutes and brings the scan.
  for (int call = 0; call < 9; ++call) {
    runtime_->Advance(30s);
    EXPECT_TRUE(monitor.CheckForChanges().empty()) << "call " << call;
  }
  runtime_->Advance(30s);
  auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].software_name, "B");

  for (const auto jump : {std::chrono::duration_cast<std::chrono::seconds>(-1h),
                          std::chrono::duration_cast<std::chrono::seconds>(24h)}) {
    Add({"c" + std::to_string(jump.count()), "C" + std::to_string(jump.count()), "1", "P"});
    // Moves the wall clock only; the time that Advance adds is what the interval is measured by.
    // The scan must therefore still come exactly five minutes after the last one, which 4:59 and
    // then one more second show for both jumps.
    runtime_->SetSystemNow(runtime_->SystemNow() + jump);
    runtime_->Advance(4min + 59s);
    EXPECT_TRUE(monitor.CheckForChanges().empty()) << jump.count();
    runtime_->Advance(1s);
    EXPECT_EQ(monitor.CheckForChanges().size(), 1u) << jump.count();
  }
  monitor.StopMonitoring();
  runtime_->Advance(10min);
  EXPECT_TRUE(monitor.CheckForChanges().empty());
}

// An unreadable registry, or a scan that suddenly finds nothing, is no
// removal of every program: the known list stays and nothing is recorded.
TEST_F(SoftwareMonitorTest, UnreadableOrEmptyScanKeepsTheKnownList) {
  Add({"a", "A", "1", "P"});
  // Lives in the other tree, so that a scan with only LocalMachine unreadable still finds
  // something.
  Add({"u", "UserTool", "1", "P"}, RegistryRoot::CurrentUser);
  SoftwareMonitor monitor(nullptr, Options());
  monitor.StartMonitoring();
  ASSERT_EQ(monitor.installed_software().size(), 2u);

  struct Case {
    const char* what;
    std::function<void()> fault;
    std::function<void()> mend;
  };
  // The middle case is the subtle one: UserTool can still be read, and if that partial list were
  // taken as complete, A would be reported as removed. One unreadable tree therefore has to void
  // the whole scan.
  const Case cases[] = {
      {"everything unreadable",
       [&] {
         store_->Break(RegistryRoot::LocalMachine, true);
         store_->Break(RegistryRoot::CurrentUser, true);
       },
       [&] {
         store_->Break(RegistryRoot::LocalMachine, false);
         store_->Break(RegistryRoot::CurrentUser, false);
       }},
      {"one tree unreadable", [&] { store_->Break(RegistryRoot::LocalMachine, true); },
       [&] { store_->Break(RegistryRoot::LocalMachine, false); }},
      {"keys readable but empty",
       [&] {
         Remove("a");
         Remove("u", RegistryRoot::CurrentUser);
       },
       [&] {
         Add({"a", "A", "1", "P"});
         Add({"u", "UserTool", "1", "P"}, RegistryRoot::CurrentUser);
       }},
  };
  for (const auto& c : cases) {
    c.fault();
    // Makes a scan due in each round; with less time the check would return nothing without having
    // looked at the fault.
    runtime_->Advance(5min);
    EXPECT_TRUE(monitor.CheckForChanges().empty()) << c.what;
    EXPECT_EQ(monitor.installed_software().size(), 2u) << c.what;
    c.mend();
    runtime_->Advance(5min);
    // Shows that the known list really was kept. Had the faulty scan replaced it, A and UserTool
    // would now come back as installs.
    EXPECT_TRUE(monitor.CheckForChanges().empty()) << c.what << ": nothing came back either";
  }
  EXPECT_EQ(runtime_->StartedThreads().size(), 0u) << "no post-install check for changes that never happened";

  // UserTool remains, so this scan is not empty and the missing A counts as a real removal.
  Remove("a");
  runtime_->Advance(5min);
  const auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 1u) << "a real removal is still seen";
  EXPECT_EQ(changes[0].change_type, "uninstall");
  monitor.StopMonitoring();
}

TEST_F(SoftwareMonitorTest, UnreadableStartTakesTheFirstReadableScanAsItsPicture) {
  Add({"a", "A", "1", "P"});
  store_->Break(RegistryRoot::LocalMachine, true);
  store_->Break(RegistryRoot::CurrentUser, true);
  SoftwareMonitor monitor(nullptr, Options());
  // Nothing can be read at this point, so the monitor starts without a known list.
  monitor.StartMonitoring();
  store_->Break(RegistryRoot::LocalMachine, false);
  store_->Break(RegistryRoot::CurrentUser, false);
  runtime_->Advance(5min);
  // A is not reported as installed: with no earlier list to compare with, the first scan that
  // succeeds only becomes the known list. From then on new programs count, as B shows.
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  EXPECT_EQ(monitor.installed_software().size(), 1u);
  Add({"b", "B", "1", "P"});
  runtime_->Advance(5min);
  EXPECT_EQ(monitor.CheckForChanges().size(), 1u);
  monitor.StopMonitoring();
}

// On this machine the scan lists the installed packages once per name and
// version, with their maintainers as publishers.
TEST(SoftwareMonitorMachineTest, ScansThisMachinesPackages) {
  const std::filesystem::path status = "/var/lib/dpkg/status";
  // GTEST_SKIP returns from the test, so the rest runs only on a machine with a dpkg database.
  if (!std::filesystem::exists(status)) GTEST_SKIP() << "no package database here";
  SoftwareMonitorOptions options;
  options.runtime = std::make_shared<FakeRuntime>();
  options.registry = std::make_shared<Registry>(
      brenmoor::platform::WithInstalledPackages(std::make_shared<FakeRegistryStore>(), "/"));
  SoftwareMonitor monitor(nullptr, options);
  const auto list = monitor.ScanRegistry();
  const auto packages = brenmoor::platform::ParseDpkgStatus(brenmoor::testing::ReadFile(status));
  ASSERT_FALSE(packages.empty());
  ASSERT_FALSE(list.empty());
  // The list may be shorter: excluded names are left out, and two builds of one package with the
  // same name and version become one entry.
  EXPECT_LE(list.size(), packages.size());
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const SoftwareInfo& info) { return info.name == packages.front().name; });
  // The first package may itself be excluded from the scan, so its absence is no failure.
  if (found != list.end()) {
    EXPECT_EQ(found->publisher, packages.front().maintainer);
    // The cast comes before the multiplication, so a size of 4194304 KiB, which is 4 GiB, is not
    // cut to 32 bits.
    EXPECT_EQ(found->size_bytes, static_cast<std::int64_t>(packages.front().installed_size_kib) * 1024);
  }
}

class SoftwareMonitorDatabaseTest : public SoftwareMonitorTest {
 protected:
  // Programs whose rows need more room than one page of the file has, so
  // that a file that may not grow refuses them.
  void AddLongNamedPrograms(int count, const std::string& prefix) {
    // Forty such names alone take more than 8000 characters. The number in front keeps the names
    // distinct, so none of them merge in the scan.
    const std::string padding(200, 'x');
    for (int i = 0; i < count; ++i) Add({prefix + std::to_string(i), prefix + std::to_string(i) + padding, "1.0", "P"});
  }
  // A full disk as SQLite meets it: the file may not grow beyond the pages
  // it has (a smaller limit is taken as its present size).
  static void SetDiskFull(brenmoor::testing::DatabaseRun& run, bool full) {
    // SQLite keeps this limit for the connection and not in the file, so it has to be set through
    // the database object that does the writing.
    ASSERT_TRUE(run.db().ExecuteSQL(full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823").success);
  }
  // The result is one row with one text cell, which is why the tests compare it with {{"40"}} and
  // not with a number.
  static std::vector<std::vector<std::string>> Count(brenmoor::testing::DatabaseRun& run) {
    return run.Rows("SELECT COUNT(*) FROM software_changes");
  }

  brenmoor::testing::TempDataFolder data_;
};

// The disk is full when the first run's baseline is written: nothing of it
// is stored, the monitor keeps it, and the first check after the disk has
// room writes all of it; a later start then finds it and writes none.
TEST_F(SoftwareMonitorDatabaseTest, ABaselineTheDatabaseRefusedIsWrittenAtTheNextCheck) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  // Has to outlive the monitors that hold its address. It is declared before them, and locals are
  // destroyed in reverse order.
  SystemMonitorThreadSafe wrapper(&run.db());
  AddLongNamedPrograms(40, "Program ");
  SoftwareMonitorOptions options = Options();
  options.database = &run.db();
  SetDiskFull(run, true);
  SoftwareMonitor monitor(&wrapper, options);
  monitor.StartMonitoring();
  // Without draining the queue, a count of 0 could just mean that the writes had not been tried
  // yet.
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"0"}}));
  // All 40 records are held back, none of them half stored: the database counts 0 and the monitor
  // 40.
  EXPECT_EQ(monitor.UnsavedChanges(), 40u);

  runtime_->Advance(30s);
  // After 30 seconds no scan is due, so the check returns no changes; it only tries the kept
  // records again, and the disk is still full.
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(monitor.UnsavedChanges(), 40u);

  SetDiskFull(run, false);
  runtime_->Advance(30s);
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(monitor.UnsavedChanges(), 0u);
  // Forty rows with forty names show that the earlier refused attempts left no duplicates. The
  // single distinct timestamp shows that the whole baseline is written with one time.
  EXPECT_EQ(run.Rows("SELECT COUNT(*), COUNT(DISTINCT software_name), COUNT(DISTINCT timestamp), MIN(change_type), "
                     "MAX(change_type) FROM software_changes"),
            (std::vector<std::vector<std::string>>{{"40", "40", "1", "install", "install"}}));
  monitor.StopMonitoring();

  // Stands for a restart of the program. It finds rows in the table, so it takes this for a later
  // run and writes no baseline.
  SoftwareMonitor next_start(&wrapper, options);
  next_start.StartMonitoring();
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(next_start.UnsavedChanges(), 0u);
  EXPECT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"40"}}));
  next_start.StopMonitoring();
}

// The database is not open when the monitor starts (it could not be opened
// on a full disk) and opens later: whether this is the first run is asked
// again at each check until it can be, and the baseline is written then,
// followed by a change seen meanwhile.
TEST_F(SoftwareMonitorDatabaseTest, ABaselineOfAStartWithoutADatabaseIsWrittenOnceItOpens) {
  brenmoor::testing::DatabaseRun run(runtime_);
  SystemMonitorThreadSafe wrapper(&run.db());
  Add({"a", "Editor", "1", "P"});
  Add({"b", "Viewer", "2", "P"});
  SoftwareMonitorOptions options = Options();
  options.database = &run.db();
  // The change found below starts a post-install check. The test advances the clock by only 5:30
  // in all, so with an hour to wait that check never measures here.
  options.post_install_wait = 1h;
  SoftwareMonitor monitor(&wrapper, options);
  monitor.StartMonitoring();
  // Nothing is counted as unsaved yet, because without a database the monitor cannot tell whether
  // a baseline is needed at all.
  EXPECT_EQ(monitor.UnsavedChanges(), 0u);

  Add({"c", "Compiler", "3", "P"});
  runtime_->Advance(5min);
  // Detection works without a database; only the record has to wait.
  ASSERT_EQ(monitor.CheckForChanges().size(), 1u);

  run.Open();
  runtime_->Advance(30s);
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(monitor.UnsavedChanges(), 0u);
  // Editor and Viewer come from the baseline and Compiler from the change. Compiler appears once,
  // so the late baseline does not include it a second time.
  EXPECT_EQ(run.Rows("SELECT software_name, change_type FROM software_changes ORDER BY software_name"),
            (std::vector<std::vector<std::string>>{
                {"Compiler", "install"}, {"Editor", "install"}, {"Viewer", "install"}}));
  monitor.StopMonitoring();

  SoftwareMonitor next_start(&wrapper, options);
  next_start.StartMonitoring();
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"3"}}));
  next_start.StopMonitoring();
}

// A change is detected once: when the disk is full at that moment, its
// record waits in the monitor and the first check after the disk has room
// writes it.
TEST_F(SoftwareMonitorDatabaseTest, AChangeTheDatabaseRefusedIsWrittenAtTheNextCheck) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  SystemMonitorThreadSafe wrapper(&run.db());
  Add({"a", "Editor", "1", "P"});
  SoftwareMonitorOptions options = Options();
  options.database = &run.db();
  // Longer than the time this test lets pass, so the post-install check for the new tools stays
  // out of the way.
  options.post_install_wait = 1h;
  SoftwareMonitor monitor(&wrapper, options);
  monitor.StartMonitoring();
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  // The baseline's single row must be stored before the disk fills up, so that the counts below
  // concern the change records alone.
  ASSERT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"1"}}));

  AddLongNamedPrograms(40, "Tool ");
  SetDiskFull(run, true);
  runtime_->Advance(5min);
  const auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 40u);
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  // Still just the baseline row: the refused batch of 40 left no part of itself behind.
  EXPECT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(monitor.UnsavedChanges(), 40u);

  SetDiskFull(run, false);
  runtime_->Advance(30s);
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(monitor.UnsavedChanges(), 0u);
  // One baseline row and the 40 kept changes.
  EXPECT_EQ(Count(run), (std::vector<std::vector<std::string>>{{"41"}}));
  // Looks the row up by the id returned at detection: a record keeps its id while it waits, so
  // whatever refers to it still matches.
  EXPECT_EQ(run.Rows("SELECT change_type FROM software_changes WHERE change_id = '" + changes[7].change_id + "'"),
            (std::vector<std::vector<std::string>>{{"install"}}));
  monitor.StopMonitoring();
}

// The first start on a machine records every program once; a later start
// records nothing; changes are saved with their texts as they are.
TEST_F(SoftwareMonitorDatabaseTest, FirstRunBaselineAndChangesAreSaved) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  SystemMonitorThreadSafe wrapper(&run.db());
  // Both kinds of quotes in the name and one in the publisher, so that text pasted into SQL would
  // not survive unchanged.
  Add({"a", "Quote's \"Tool\"", "1.0", "O'Brien Ltd"});
  Add({"b", "Beta", "2", "P"});
  {
    // The block ends the first monitor's life before the second one is made, as a restart of the
    // program would.
    SoftwareMonitorOptions options = Options();
    options.database = &run.db();
    SoftwareMonitor monitor(&wrapper, options);
    monitor.StartMonitoring();
    ASSERT_TRUE(run.queue().WaitForDrain(10000));
    const auto rows = run.Rows(
        "SELECT software_name, change_type, version_before, version_after, publisher, COUNT(DISTINCT timestamp) "
        "FROM software_changes GROUP BY software_name ORDER BY software_name");
    const std::vector<std::vector<std::string>> expected = {{"Beta", "install", "", "2", "P", "1"},
                                                            {"Quote's \"Tool\"", "install", "", "1.0", "O'Brien Ltd", "1"}};
    EXPECT_EQ(rows, expected);
    monitor.StopMonitoring();
  }

  SoftwareMonitorOptions options = Options();
  options.database = &run.db();
  options.post_install_wait = 1h;
  SoftwareMonitor monitor(&wrapper, options);
  monitor.StartMonitoring();
  // Same subkey as before, so this rewrites the key of the running program. It comes after
  // StartMonitoring because the known list must still hold version 1.0 for this to be an update.
  Add({"a", "Quote's \"Tool\"", "1.1", "O'Brien Ltd"});
  runtime_->Advance(5min);
  const auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  // Two baseline rows from the first start and one update. A baseline written by the second start
  // would raise the count.
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM software_changes"), (std::vector<std::vector<std::string>>{{"3"}}));
  EXPECT_EQ(run.Rows("SELECT change_type, version_before, version_after FROM software_changes WHERE change_id = '" +
                     changes[0].change_id + "'"),
            (std::vector<std::vector<std::string>>{{"update", "1.0", "1.1"}}));
  monitor.StopMonitoring();
}

TEST_F(SoftwareMonitorTest, ImpactOfTheMemoryRise) {
  struct Case {
    double baseline, load, rise, score, severity;
  };
  // The rise is load minus baseline and never below 0, so 40 to 35 gives 0. The score is 100 less
  // the rise but at least 50: 40 to 72 gives 68, while 20 to 95 gives 50 and not 25. Severity is 0
  // at a rise of 10, 1 at 15 and 2 at 32. A baseline of 0 counts as no measurement, so a load of
  // 90 shows no rise.
  const Case cases[] = {
      {40, 72, 32, 68, 2}, {40, 50, 10, 90, 0}, {40, 55, 15, 85, 1},
      {40, 35, 0, 100, 0}, {20, 95, 75, 50, 2}, {0, 90, 0, 100, 0},
  };
  for (const auto& c : cases) {
    const auto impact = AssessPostInstallImpact(c.baseline, c.load);
    EXPECT_EQ(impact.memory_rise, c.rise) << c.baseline << " -> " << c.load;
    EXPECT_EQ(impact.performance_score, c.score) << c.baseline << " -> " << c.load;
    EXPECT_EQ(impact.performance_drop, 100 - c.score) << c.baseline << " -> " << c.load;
    EXPECT_EQ(impact.severity, c.severity) << c.baseline << " -> " << c.load;
  }
  SoftwareChange change;
  change.software_name = "Editor";
  change.change_id = "abc";
  auto proposal = BuildDegradationProposal(change, AssessPostInstallImpact(40, 72));
  // Without an install location the evidence ends after the memory figure; the path is added only
  // when there is one.
  EXPECT_EQ(proposal.evidence, "Memory impact: +32%.");
  EXPECT_EQ(proposal.summary, "Performance drop after installing Editor");
  EXPECT_EQ(proposal.reasons, (std::vector<std::string>{"software_install", "abc"}));
  change.install_location = "/opt/editor";
  EXPECT_EQ(BuildDegradationProposal(change, AssessPostInstallImpact(40, 72)).evidence,
            "Memory impact: +32%. Install path: /opt/editor");
}

// Ten minutes after a change the check measures once for its batch, writes
// a row per change and proposes when the drop is large enough.
TEST_F(SoftwareMonitorDatabaseTest, PostInstallCheckRecordsItsVerdictAfterItsWait) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  SystemMonitorThreadSafe wrapper(&run.db());
  // Leaves post_install_wait at its default of ten minutes, which the two advances below split
  // into nine and one.
  SoftwareMonitorOptions options = Options();
  options.database = &run.db();
  SoftwareMonitor monitor(&wrapper, options);
  monitor.StartMonitoring();
  ASSERT_EQ(monitor.performance_baseline().memory_load_percent, 40.0);

  Add({"a", "Editor", "1", "P"});
  Add({"b", "Player", "1", "P"});
  runtime_->Advance(5min);
  const auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 2u);
  // The idle writer and the check both wait on the fake clock.
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  // The check has to be waiting before the clock moves. If it began its wait only after the
  // advance, its deadline would lie later and the test would run past it.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(2));
  // Raised only after the baseline of 40 was taken, so the check will measure a rise of 32 and a
  // score of 68.
  memory_load_ = 72.0;
  runtime_->Advance(9min);
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM performance_degradation_events"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  runtime_->Advance(1min);
  // Advancing the clock only wakes the check; it finishes on its own thread, so the test waits in
  // real time until it has.
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return monitor.PendingChecks() == 0; }));
  monitor.StopMonitoring();  // joins the check
  ASSERT_TRUE(run.queue().WaitForDrain(10000));

  const auto rows = run.Rows(
      "SELECT change_id, cpu_impact, memory_impact, disk_impact, overall_score FROM performance_degradation_events "
      "ORDER BY change_id");
  std::vector<std::string> ids = {changes[0].change_id, changes[1].change_id};
  // The rows come back ordered by change id, while the changes are in order of detection, so the
  // ids are sorted to match.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{ids[i], "0.0", "32.0", "0.0", "68.0"}));
  }
  std::lock_guard lock(proposals_mutex_);
  ASSERT_EQ(proposals_.size(), 2u);
  EXPECT_EQ(proposals_[0].value, 32.0);
  EXPECT_EQ(proposals_[0].severity, 2);
  // Proposals, unlike the sorted rows, follow the order in which the changes were detected.
  EXPECT_EQ(proposals_[0].component_id, changes[0].software_name);
  EXPECT_EQ(proposals_[0].reasons.at(1), changes[0].change_id);
}

// The database does not take the verdict's rows when the check has
// measured (as on a full disk): the proposals go out at once, and the rows,
// with the check's time, are written once the database takes them again.
TEST_F(SoftwareMonitorDatabaseTest, PostInstallRowsTheDatabaseRefusedAreWrittenLater) {
  brenmoor::testing::DatabaseRun run(runtime_);
  run.Open();
  SystemMonitorThreadSafe wrapper(&run.db());
  SoftwareMonitorOptions options = Options();
  options.database = &run.db();
  SoftwareMonitor monitor(&wrapper, options);
  monitor.StartMonitoring();
  Add({"a", "Editor", "1", "P"});
  Add({"b", "Player", "1", "P"});
  runtime_->Advance(5min);
  const auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 2u);
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(2));  // the idle writer and the check

  // With query_only on, SQLite refuses writes but still answers queries, so the test can go on
  // counting rows in the same database.
  ASSERT_TRUE(run.db().ExecuteSQL("PRAGMA query_only = ON").success);
  memory_load_ = 72.0;
  // Taken before the clock moves: the check measures 600 seconds from now, and that time must end
  // up in the rows even though they are written later.
  const std::int64_t measured_at =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count() + 600;
  runtime_->Advance(10min);
  // The proposals serve as the sign that the measurement is done, because the rows cannot appear
  // yet.
  ASSERT_TRUE(brenmoor::testing::Eventually([&] {
    std::lock_guard lock(proposals_mutex_);
    return proposals_.size() == 2u;
  }));
  // Makes sure that the check has failed to write and gone back to waiting; only then does the
  // advance of 30 seconds reach its next attempt.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(2));  // the check waits to write again
  // One check covers the whole batch of two changes, and it stays pending until its rows are
  // stored.
  EXPECT_EQ(monitor.PendingChecks(), 1);
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM performance_degradation_events"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  ASSERT_TRUE(run.db().ExecuteSQL("PRAGMA query_only = OFF").success);
  runtime_->Advance(30s);
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return monitor.PendingChecks() == 0; }));
  std::vector<std::string> ids = {changes[0].change_id, changes[1].change_id};
  std::sort(ids.begin(), ids.end());
  const std::string at = std::to_string(measured_at);
  // Both rows carry the time of the measurement and not that of the successful write 30 seconds
  // later.
  EXPECT_EQ(run.Rows("SELECT change_id, detection_timestamp, memory_impact, overall_score FROM "
                     "performance_degradation_events ORDER BY change_id"),
            (std::vector<std::vector<std::string>>{{ids[0], at, "32.0", "68.0"}, {ids[1], at, "32.0", "68.0"}}));
  monitor.StopMonitoring();
}

// A stop while a check waits ends it at once; it records nothing and
// touches nothing of the monitor afterwards.
TEST_F(SoftwareMonitorTest, StopEndsWaitingChecksWithoutRecords) {
  // Declared before the monitor, whose callback holds a reference to it, so it is still alive when
  // the monitor goes.
  std::atomic<int> reads{0};
  SoftwareMonitorOptions options = Options();
  options.read_memory_load = [&reads]() -> std::optional<double> {
    ++reads;
    return 90.0;
  };
  auto monitor = std::make_unique<SoftwareMonitor>(nullptr, options);
  monitor->StartMonitoring();
  // Starting reads the memory load for the baseline, so the number of reads is noted here and not
  // assumed to be zero.
  const int reads_at_start = reads.load();
  Add({"a", "Editor", "1", "P"});
  runtime_->Advance(5min);
  ASSERT_EQ(monitor->CheckForChanges().size(), 1u);
  // Ensures that the monitor is destroyed while the check is really in its wait, which is the case
  // under test.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  // There is no StopMonitoring before this: destroying the monitor must by itself wake the check
  // and end its thread before the members it uses are gone.
  monitor.reset();
  EXPECT_EQ(runtime_->RunningThreads(), 0);
  // Goes far beyond the ten minutes of the wait. A check that had outlived the monitor would now
  // measure and raise the read count.
  runtime_->Advance(1h);
  EXPECT_EQ(reads.load(), reads_at_start);
  std::lock_guard lock(proposals_mutex_);
  EXPECT_TRUE(proposals_.empty());
}

}  // namespace
}  // namespace Brenmoor::SystemMonitoring
