// What only the trees on disk must do: keep their format, survive damage
// without loss, and let two processes write at once.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/paths/paths.h"
#include "Platform/files/files.h"
#include "Platform/registry/registry.h"
#include "Platform/registry/registry_store.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

std::filesystem::path Fixture(const char* name) { return testing::TestDataFolder() / "platform_registry" / name; }

// Works on a copy so that tests can write without changing the stored fixtures. The target folder
// is created first, and the recursive copy then puts the fixture's contents directly into it. The
// target is returned for use inside a larger expression.
std::filesystem::path CopyFixture(const char* name, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(Fixture(name), to, std::filesystem::copy_options::recursive);
  return to;
}

TEST(FileRegistryTest, ReadsAStoredTree) {
  testing::TempFolder temp;
  Registry registry = Registry::InFolder(CopyFixture("stored", temp.path() / "registry"));
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  ASSERT_TRUE(key.has_value());
  // The empty name stands for the key's default value.
  EXPECT_EQ(key->ReadString(""), "default value");
  EXPECT_EQ(key->ReadString("ProductName"), "Brenmoor \"Pro\" 100%\nnext line");
  // The empty string in the middle has to survive as an element of its own and must not end the
  // list early.
  EXPECT_EQ(key->ReadMultiString("Channel"), (RegistryMultiString{"stable", "", "two words"}));
  EXPECT_EQ(key->ReadBinary("Key"), (RegistryBinary{0x00, 0xFF, 0x0A, 0x25}));
  // The largest value of each width shows that numbers are read as unsigned and in full.
  EXPECT_EQ(key->ReadDword("Version"), 0xFFFFFFFFu);
  EXPECT_EQ(key->ReadQword("Written"), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(key->SubkeyNames(), std::vector<std::string>{"Empty Key"});
}

TEST(FileRegistryTest, WritesTheSameTextItReads) {
  testing::TempFolder temp;
  const auto folder = CopyFixture("stored", temp.path() / "registry");
  Registry registry = Registry::InFolder(folder);
  // A change that leaves the content as it was rewrites the file unchanged.
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  ASSERT_EQ(key->WriteValue("Version", std::uint32_t{0xFFFFFFFF}), RegistryStatus::Ok);
  // Comparing the whole text also catches changes in order, escaping or spelling that reading the
  // values back would not show.
  EXPECT_EQ(testing::ReadFile(folder / "HKLM.hive"), testing::ReadFile(Fixture("stored") / "HKLM.hive"));
  // Only the tree and its lock are left behind, no temporary file.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
  // The order in which a folder is listed is unspecified, so the names are sorted before they are
  // compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"HKLM.hive", "locks"}));
}

// Any account that can open a lock file can hold its lock: the writers' lock
// lies in a folder only the service's account may enter, and a writer that
// cannot have it in time fails instead of waiting for ever.
TEST(FileRegistryTest, TheWritersLockIsPrivateAndAWriteThatCannotHaveItFails) {
  testing::TempFolder temp;
  const auto folder = CopyFixture("stored", temp.path() / "registry");
  // With this kind of fake, a wait moves the clock and returns at once, so the store's time limit
  // runs out without the test really waiting.
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  Registry registry(MakeFileRegistryStore(folder, runtime));
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  ASSERT_TRUE(key);
  // A write that succeeds comes first: the lock file must exist after it, and 7 is the value that
  // the failing write further down must leave in place.
  ASSERT_EQ(key->WriteValue("Version", std::uint32_t{7}), RegistryStatus::Ok);
  const auto lock_file = folder / "locks" / "HKLM.hive.lock";
  EXPECT_EQ(std::filesystem::status(folder / "locks").permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(lock_file).permissions(), std::filesystem::perms(0600));

  std::error_code error;
  // The test holds the lock through its own descriptor, in the same process as the store. The lock
  // must therefore exclude a second opening of the file, not just another process.
  const UniqueFd holder = LockFileExclusively(lock_file, 0600, std::chrono::seconds(1), error);
  ASSERT_TRUE(holder) << error.message();
  const SteadyTime start = runtime->SteadyNow();
  EXPECT_EQ(key->WriteValue("Version", std::uint32_t{8}), RegistryStatus::StorageError);
  // The fake clock moves only through the store's own waits here, so these must add up to exactly
  // five seconds before it gives up.
  EXPECT_EQ(runtime->SteadyNow() - start, std::chrono::seconds(5));
  // Reading has to work while another holder has the writers' lock, and it must show the value
  // from before the failed write.
  EXPECT_EQ(key->ReadDword("Version"), 7u);
}

TEST(FileRegistryTest, DamagedTreeIsReportedAndNeverOverwritten) {
  testing::TempFolder temp;
  const auto folder = CopyFixture("damaged", temp.path() / "registry");
  const std::string before = testing::ReadFile(folder / "HKLM.hive");
  Registry registry = Registry::InFolder(folder);

  // Starts as Ok so that the check below proves that the failing call has set it.
  RegistryStatus why = RegistryStatus::Ok;
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE", &why).has_value());
  EXPECT_EQ(why, RegistryStatus::StorageError);
  EXPECT_FALSE(registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\New", &why).has_value());
  EXPECT_EQ(why, RegistryStatus::StorageError);
  // Creating and deleting would both write the tree anew. From a tree that cannot be parsed this
  // would lose whatever is still in the file, so both have to refuse.
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, "SOFTWARE"), RegistryStatus::StorageError);
  EXPECT_EQ(testing::ReadFile(folder / "HKLM.hive"), before);

  // The other trees are unaffected.
  EXPECT_TRUE(registry.CreateKey(RegistryRoot::CurrentUser, "SOFTWARE\\New").has_value());
}

TEST(FileRegistryTest, MissingFolderIsAnEmptyRegistryAndReadingCreatesNothing) {
  testing::TempFolder temp;
  Registry registry = Registry::InFolder(temp.path() / "registry");
  // The empty path names the root, which opens even though there is no folder and no file behind
  // it.
  EXPECT_TRUE(registry.OpenKey(RegistryRoot::LocalMachine, "").has_value());
  RegistryStatus why = RegistryStatus::Ok;
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE", &why).has_value());
  EXPECT_EQ(why, RegistryStatus::NotFound);
  // Neither the successful nor the failed open may leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "registry"));
}

TEST(FileRegistryTest, MachineRegistryLivesInsideTheDataFolder) {
  testing::TempDataFolder data;
  ASSERT_TRUE(Registry::Machine().CreateKey(RegistryRoot::CurrentUser, "SOFTWARE").has_value());
  EXPECT_TRUE(std::filesystem::exists(data.program_data() / "Brenmoor" / "registry" / "HKCU.hive"));
  EXPECT_FALSE(std::filesystem::exists(data.program_data() / "registry"));
}

TEST(FileRegistryTest, AReaderSeesEveryChangeOfAnotherWriterAtOnce) {
  testing::TempFolder temp;
  const auto folder = temp.path() / "registry";
  // Two stores of one folder, as two processes have: the reader keeps what it
  // parsed and must notice each new file, also one of the same size written
  // within the same clock tick.
  Registry writer = Registry::InFolder(folder);
  Registry reader = Registry::InFolder(folder);
  auto written = writer.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  ASSERT_TRUE(written.has_value());
  auto read = reader.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  ASSERT_TRUE(read.has_value());
  // The value runs from 0 to 9 and starts over, so it stays one digit long and still differs from
  // the one before at each step, also when 0 follows 9.
  for (std::uint32_t i = 0; i < 50; ++i) {
    ASSERT_EQ(written->WriteValue("Version", i % 10), RegistryStatus::Ok);
    EXPECT_EQ(read->ReadDword("Version"), i % 10) << "write " << i;
  }
  ASSERT_EQ(writer.DeleteKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor"), RegistryStatus::Ok);
  // The removal of a key has to reach the reader's kept copy just as a changed value does.
  EXPECT_FALSE(reader.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor").has_value());
}

TEST(FileRegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  testing::TempFolder temp;
  const auto folder = temp.path() / "registry";
  // The key is made before the fork because both sides only open it; a missing key would make
  // write_values return false.
  ASSERT_TRUE(Registry::InFolder(folder).CreateKey(RegistryRoot::LocalMachine, "Shared").has_value());
  constexpr int kWrites = 40;
  auto write_values = [&folder](const std::string& prefix) {
    // Each process makes its own Registry after the fork, so the two share the folder but no
    // parsed tree or open store.
    auto key = Registry::InFolder(folder).OpenKey(RegistryRoot::LocalMachine, "Shared");
    bool all_ok = key.has_value();
    for (int i = 0; i < kWrites && all_ok; ++i) {
      all_ok = key->WriteValue(prefix + std::to_string(i), std::uint32_t(i)) == RegistryStatus::Ok;
    }
    return all_ok;
  };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to end here. Returning would continue the test run a second time and destroy its
  // copy of temp while the parent is still writing. _exit also skips exit handlers and buffered
  // output inherited from the parent.
  if (child == 0) ::_exit(write_values("child") ? 0 : 1);
  const bool parent_ok = write_values("parent");
  int status = 0;
  // The child must have finished before the values are counted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parent_ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto key = Registry::InFolder(folder).OpenKey(RegistryRoot::LocalMachine, "Shared");
  // The prefixes keep the names apart, child0 to child39 and parent0 to parent39, so 80 are
  // expected. If one process wrote back a tree read before the other's change, names would be
  // missing.
  EXPECT_EQ(key->ValueNames().size(), 2u * kWrites);
}

}  // namespace
}  // namespace brenmoor::platform
