/*
 * Checks how the installed packages of a dpkg status file show up as Uninstall keys in the
 * LocalMachine tree. The registry tests wrap a base store with WithInstalledPackages, which lays
 * computed, read-only keys over what the store holds, and work through a Registry on top. To learn
 * what was really stored, some tests open a second Registry straight over the same base, or over
 * the same folder. Tests on the fixture root read a fixed status file, while those on a temporary
 * root write their own and replace it between reads, so that they can follow how open handles keep
 * up with it.
 */
#include "Platform/registry/installed_packages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/registry/fake_registry.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

// The status file lies at var/lib/dpkg/status below this root. The parse test appends that path
// itself, while WithInstalledPackages is given the root alone.
const std::filesystem::path kFixtureRoot = testing::TestDataFolder() / "software_monitor/root";

// Without an argument this is the path of the key that holds the programs; with "hello" it is that
// path followed by a backslash and hello.
std::string Uninstall(const std::string& subkey = {}) {
  std::string path = kUninstallKeyPath;
  if (!subkey.empty()) path += "\\" + subkey;
  return path;
}

TEST(InstalledPackagesTest, OnlyInstalledPackagesAreParsed) {
  const auto packages = ParseDpkgStatus(testing::ReadFile(kFixtureRoot / "var/lib/dpkg/status"));
  // This index order is the parser's own and differs from the order of the keys: KB-tools is
  // fourth here but second among the subkey names in the next test.
  ASSERT_EQ(packages.size(), 4u);
  EXPECT_EQ(packages[0].name, "hello");
  EXPECT_EQ(packages[0].version, "2.10-3");
  EXPECT_EQ(packages[0].maintainer, "Santiago Vila <sanvila@example.org>");
  EXPECT_EQ(packages[0].installed_size_kib, 280u);
  EXPECT_EQ(packages[2].architecture, "i386");
  EXPECT_EQ(packages[3].name, "KB-tools");
  EXPECT_EQ(packages[3].installed_size_kib, 0u) << "a size beyond 32 bits is unknown, not cut";
  EXPECT_TRUE(ParseDpkgStatus("").empty());
  // With CRLF line ends the version must come out as "1" without a trailing carriage return. at(0)
  // throws on an empty list, so a failed parse fails the test instead of reading past the end.
  EXPECT_EQ(ParseDpkgStatus("Package: x\r\nStatus: install ok installed\r\nVersion: 1\r\n").at(0).version, "1");
}

TEST(InstalledPackagesTest, UninstallKeysListThePackagesBesideStoredKeys) {
  Registry registry(WithInstalledPackages(std::make_shared<FakeRegistryStore>(), kFixtureRoot));
  // A stored key next to Microsoft, so that listing SOFTWARE further down has to merge stored and
  // computed names.
  ASSERT_TRUE(registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor"));

  auto uninstall = registry.OpenKey(RegistryRoot::LocalMachine, Uninstall());
  ASSERT_TRUE(uninstall);
  // The names are sorted without regard to case: KB-tools stands between hello and libzstd1, where
  // plain byte order would put it first. The i386 build carries its architecture in the key name,
  // so both builds of libzstd1 keep a key of their own.
  EXPECT_EQ(uninstall->SubkeyNames(), (std::vector<std::string>{"hello", "KB-tools", "libzstd1", "libzstd1:i386"}));
  auto hello = registry.OpenKey(RegistryRoot::LocalMachine, Uninstall("hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ReadString("DisplayName"), "hello");
  EXPECT_EQ(hello->ReadString("DisplayVersion"), "2.10-3");
  EXPECT_EQ(hello->ReadString("Publisher"), "Santiago Vila <sanvila@example.org>");
  EXPECT_EQ(hello->ReadDword("EstimatedSize"), 280u);

  auto software = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
  ASSERT_TRUE(software);
  // Brenmoor comes from the store; Microsoft is there only because it lies on the way to the
  // programs.
  EXPECT_EQ(software->SubkeyNames(), (std::vector<std::string>{"Brenmoor", "Microsoft"}));
  // The programs belong to the LocalMachine root alone and are found neither under the user's root
  // nor under LocalMachine32.
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::CurrentUser, Uninstall()));
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine32, Uninstall()));
}

// Writes inside the subtree are refused and leave nothing behind; writes
// elsewhere in the same tree still land.
TEST(InstalledPackagesTest, SubtreeIsReadOnlyAndNeverStored) {
  auto base = std::make_shared<FakeRegistryStore>();
  Registry registry(WithInstalledPackages(base, kFixtureRoot));
  // A write elsewhere leaves no empty keys that only the subtree needed.
  ASSERT_TRUE(registry.CreateKey(RegistryRoot::LocalMachine, "SYSTEM\\Other"));
  // This is asked of the base itself, because the wrapped registry shows SOFTWARE whether or not
  // it is stored.
  EXPECT_FALSE(Registry(base).OpenKey(RegistryRoot::LocalMachine, "SOFTWARE"));

  auto hello = registry.OpenKey(RegistryRoot::LocalMachine, Uninstall("hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->WriteValue("DisplayVersion", std::string("9")), RegistryStatus::ReadOnly);
  EXPECT_EQ(hello->DeleteValue("Publisher"), RegistryStatus::ReadOnly);
  // Starts as Ok so that ReadOnly below can only have been set by the refused CreateKey.
  RegistryStatus why = RegistryStatus::Ok;
  EXPECT_FALSE(registry.CreateKey(RegistryRoot::LocalMachine, Uninstall("fake"), &why));
  EXPECT_EQ(why, RegistryStatus::ReadOnly);
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, Uninstall("hello")), RegistryStatus::ReadOnly);
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, Uninstall()), RegistryStatus::ReadOnly);
  EXPECT_EQ(hello->ReadString("DisplayVersion"), "2.10-3");
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, Uninstall("fake")));

  // Run is a sibling of Uninstall. The keys above the programs are not read-only themselves, so
  // creating it has to store the path down to CurrentVersion without storing Uninstall.
  auto run = registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->WriteValue("x", std::string("y")), RegistryStatus::Ok);

  Registry stored(base);
  EXPECT_FALSE(stored.OpenKey(RegistryRoot::LocalMachine, Uninstall()));
  EXPECT_TRUE(stored.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
  // Deleting a key above the programs would take them along, so it is refused as a whole: the
  // stored Run key below Microsoft survives as well.
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft"), RegistryStatus::ReadOnly);
  EXPECT_TRUE(stored.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
}

// Keys beside the programs are read from the stored tree alone; what any
// key shows must not depend on that: names in any case, names that only
// begin like a key on the way, and handles on the keys above the programs.
TEST(InstalledPackagesTest, EveryKeyReadsAsInTheWholeTree) {
  auto base = std::make_shared<FakeRegistryStore>();
  Registry registry(WithInstalledPackages(base, kFixtureRoot));
  ASSERT_TRUE(registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));

  // The paths that must not open are one letter short of Uninstall, one letter too long, and the
  // right name under the wrong parent. Since an empty list means that the key is absent, an
  // existing key without subkeys cannot be a case here.
  const struct {
    const char* path;
    std::vector<std::string> subkeys;  // empty: the key does not exist
  } cases[] = {
      {"software\\MICROSOFT\\windows\\currentversion\\UNINSTALL", {"hello", "KB-tools", "libzstd1", "libzstd1:i386"}},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", {"Run", "Uninstall"}},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstal", {}},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UninstallX", {}},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\Uninstall", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto key = registry.OpenKey(RegistryRoot::LocalMachine, c.path);
    if (c.subkeys.empty()) {
      EXPECT_FALSE(key);
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(key->SubkeyNames(), c.subkeys);
    }
  }
  auto hello =
      registry.OpenKey(RegistryRoot::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HELLO");
  ASSERT_TRUE(hello);
  // The key opens as HELLO, but its value keeps the package's own spelling. The write below must
  // be refused for this spelling too.
  EXPECT_EQ(hello->ReadString("DisplayName"), "hello");
  EXPECT_EQ(hello->WriteValue("DisplayName", std::string("x")), RegistryStatus::ReadOnly);

  // A handle on a key above the programs that exists only for them still
  // creates below itself, and only what it creates is stored.
  ASSERT_EQ(Registry(base).DeleteKey(RegistryRoot::LocalMachine, "SOFTWARE"), RegistryStatus::Ok);
  // The stored SOFTWARE was deleted just above, so this handle stands on a key that the base does
  // not have.
  const auto software = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
  ASSERT_TRUE(software) << "made by the programs alone";
  auto vendor = software->CreateSubkey("Vendor");
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->WriteValue("Level", std::uint32_t{3}), RegistryStatus::Ok);
  EXPECT_EQ(software->SubkeyNames(), (std::vector<std::string>{"Microsoft", "Vendor"}));
  const auto stored = Registry(base).OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
  ASSERT_TRUE(stored);
  // The wrapped view lists Microsoft and Vendor, the base only Vendor: storing the new key must
  // not store the computed path beside it.
  EXPECT_EQ(stored->SubkeyNames(), std::vector<std::string>{"Vendor"});
}

// A scan lets go of the programs' keys; handles opened before still read,
// and the next read builds them again from the status file as it is then.
TEST(InstalledPackagesTest, ReleasedViewsAreBuiltAgainOnTheNextRead) {
  testing::TempFolder root;
  std::filesystem::create_directories(root.path() / "var/lib/dpkg");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(root.path() / "var/lib/dpkg/status") << "Package: a\nStatus: install ok installed\nVersion: 1\n";
  auto base = std::make_shared<FakeRegistryStore>();
  Registry registry(WithInstalledPackages(base, root.path()));
  ASSERT_TRUE(registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor"));
  auto a = registry.OpenKey(RegistryRoot::LocalMachine, Uninstall("a"));
  ASSERT_TRUE(a);

  registry.ReleaseComputedViews();
  EXPECT_EQ(a->ReadString("DisplayVersion"), "1");
  // The read above built the view again, so it is released once more before the file changes. Both
  // texts have the same length, so the file's size would not tell version 1 from version 2.
  registry.ReleaseComputedViews();
  std::ofstream(root.path() / "var/lib/dpkg/status") << "Package: a\nStatus: install ok installed\nVersion: 2\n";
  EXPECT_EQ(a->ReadString("DisplayVersion"), "2");
  const auto software = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
  ASSERT_TRUE(software);
  EXPECT_EQ(software->SubkeyNames(), (std::vector<std::string>{"Microsoft", "Vendor"}));
}

TEST(InstalledPackagesTest, InstallsAndRemovalsAreSeenAtOnceAndNoStatusFileMeansNoKey) {
  testing::TempFolder root;
  Registry registry(WithInstalledPackages(std::make_shared<FakeRegistryStore>(), root.path()));
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, Uninstall()));

  std::filesystem::create_directories(root.path() / "var/lib/dpkg");
  // Writes under another name and renames it over the status file, so that a reader finds either
  // the old text or the new one, never a half-written file.
  const auto write = [&](const std::string& text) {
    const auto temp = root.path() / "var/lib/dpkg/status-new";
    std::ofstream(temp) << text;
    std::filesystem::rename(temp, root.path() / "var/lib/dpkg/status");
  };
  write("Package: a\nStatus: install ok installed\nVersion: 1\n");
  auto uninstall = registry.OpenKey(RegistryRoot::LocalMachine, Uninstall());
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(uninstall->SubkeyNames(), std::vector<std::string>{"a"});
  write("Package: a\nStatus: install ok installed\nVersion: 1\n\nPackage: b\nStatus: install ok installed\n");
  // The handle opened before the second write sees b without being opened again. Package b has no
  // Version field and is listed all the same.
  EXPECT_EQ(uninstall->SubkeyNames(), (std::vector<std::string>{"a", "b"}));
  write("");
  EXPECT_TRUE(uninstall->SubkeyNames().empty());
}

// Over the machine's store, the view is kept between reads and built again
// when another program replaces the stored tree, removes it, or makes it
// unreadable.
TEST(InstalledPackagesTest, StoredKeysChangedByAnotherProgramAreSeenAtOnce) {
  testing::TempFolder folder;
  Registry registry(WithInstalledPackages(MakeFileRegistryStore(folder.path()), kFixtureRoot));
  // Plays the other program: it works on the same folder but shares no object with the wrapped
  // registry, so changes can only be noticed through the files.
  const Registry other = Registry::InFolder(folder.path());
  const auto software_keys = [&] {
    auto software = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
    return software ? software->SubkeyNames() : std::vector<std::string>{"<none>"};
  };
  EXPECT_EQ(software_keys(), std::vector<std::string>{"Microsoft"}) << "no stored tree yet";

  auto vendor = other.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor");
  ASSERT_TRUE(vendor);
  EXPECT_EQ(software_keys(), (std::vector<std::string>{"Microsoft", "Vendor"}));
  ASSERT_EQ(vendor->WriteValue("Level", std::uint32_t{1}), RegistryStatus::Ok);
  auto seen = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ReadDword("Level"), 1u);
  ASSERT_EQ(vendor->WriteValue("Level", std::uint32_t{2}), RegistryStatus::Ok);
  // The handle was opened while Level was 1, so it must not hold on to the values of that moment.
  EXPECT_EQ(seen->ReadDword("Level"), 2u);
  auto hello = registry.OpenKey(RegistryRoot::LocalMachine, Uninstall("hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ReadString("DisplayVersion"), "2.10-3");

  // Without its file the stored tree is empty rather than in error: Vendor goes, and the programs'
  // keys stay readable.
  std::filesystem::remove(folder.path() / "HKLM.hive");
  EXPECT_EQ(software_keys(), std::vector<std::string>{"Microsoft"});
  EXPECT_EQ(hello->ReadString("DisplayVersion"), "2.10-3");

  std::ofstream(folder.path() / "HKLM.hive") << "not a tree";
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE")) << "a damaged tree is an error, not a view";
  // The error covers the computed keys too. A handle that was opened while the tree was sound
  // reads nothing now.
  EXPECT_FALSE(hello->ReadString("DisplayVersion"));
}

}  // namespace
}  // namespace brenmoor::platform
