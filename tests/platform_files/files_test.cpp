// Whole-file replacement: readers never see a mix, links stay links only
// when asked, a replaced file keeps its permissions, and an error leaves the
// old file whole. Modes set whatever the umask, and what may be run as root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"
#include "tests/support/umask_scope.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, ReplacesContentAndReportsAMissingFolder) {
  testing::TempFolder temp;
  const auto path = temp.path() / "file";
  // The result is an error code, true when something failed, so EXPECT_FALSE means that the write
  // succeeded.
  EXPECT_FALSE(WriteFileAtomically(path, "first"));
  EXPECT_FALSE(WriteFileAtomically(path, "second"));
  EXPECT_EQ(testing::ReadFile(path), "second");
  EXPECT_EQ(WriteFileAtomically(temp.path() / "missing" / "file", "x"), std::errc::no_such_file_or_directory);
  // An empty path has no folder to write in and gives the same error as a missing one.
  EXPECT_EQ(WriteFileAtomically(fs::path(), "x"), std::errc::no_such_file_or_directory);
}

TEST(AtomicFileTest, NewFilesTakeTheModeAndReplacedFilesKeepTheirs) {
  testing::TempFolder temp;
  const auto path = temp.path() / "file";
  ASSERT_FALSE(WriteFileAtomically(path, "a", {.mode = 0600}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Widened by hand to 0640, so that a kept mode can be told from the 0600 which the next write
  // asks for.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_FALSE(WriteFileAtomically(path, "b", {.mode = 0600}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Kept, but never writable by others.
  fs::permissions(path, fs::perms(0666));
  // Of the old 0666 the write bits of group and others are dropped, which gives 0644; the 0600
  // passed here counts only for a file that does not exist yet.
  ASSERT_FALSE(WriteFileAtomically(path, "c", {.mode = 0600}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  // With keep_existing_mode off the old 0644 no longer matters and the file gets exactly the 0640
  // asked for.
  ASSERT_FALSE(WriteFileAtomically(path, "d", {.mode = 0640, .keep_existing_mode = false}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

TEST(ExplicitModesTest, FilesAndFoldersGetTheirModesWhateverTheUmask) {
  // A mode passed only to open or mkdir loses the umask's bits: under 077 a 0640 file would end up
  // 0600 and a 0750 folder 0700. Under 000 nothing is taken away, so bits that were not asked for
  // would show.
  for (const mode_t mask : {mode_t{000}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    testing::TempFolder temp;
    const testing::UmaskScope scope(mask);
    ASSERT_FALSE(WriteFileAtomically(temp.path() / "file", "x", {.mode = 0640}));
    EXPECT_EQ(fs::status(temp.path() / "file").permissions(), fs::perms(0640));
    // Neither "a" nor "b" exists yet, and both levels must get 0750, not just the last one.
    ASSERT_FALSE(CreateFolderWithMode(temp.path() / "a" / "b", 0750));
    EXPECT_EQ(fs::status(temp.path() / "a").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(temp.path() / "a" / "b").permissions(), fs::perms(0750));
    // An existing folder of ours gets its mode back.
    fs::permissions(temp.path() / "a" / "b", fs::perms(0777));
    ASSERT_FALSE(CreateFolderWithMode(temp.path() / "a" / "b", 0750));
    EXPECT_EQ(fs::status(temp.path() / "a" / "b").permissions(), fs::perms(0750));
  }
}

// The run folder may be one the environment names (a shared one): only the
// folders made here get the mode, whatever the umask.
TEST(ExplicitModesTest, MissingFoldersAreMadeWithTheirModeAndExistingOnesKeepTheirs) {
  testing::TempFolder temp;
  fs::create_directories(temp.path() / "shared");
  fs::permissions(temp.path() / "shared", fs::perms(01777));
  // With umask 0 nothing trims a wide creation mode, so the 0755 expected below must come from the
  // call itself.
  const testing::UmaskScope scope(0);
  ASSERT_FALSE(CreateMissingFoldersWithMode(temp.path() / "shared" / "run" / "services", 0755));
  // The sticky bit is part of the comparison: the folder that was there keeps all of 01777.
  EXPECT_EQ(fs::status(temp.path() / "shared").permissions(), fs::perms(01777));
  EXPECT_EQ(fs::status(temp.path() / "shared" / "run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(temp.path() / "shared" / "run" / "services").permissions(), fs::perms(0755));
  fs::create_directory_symlink(temp.path() / "shared", temp.path() / "linked");
  // True means an error: a link as the last part is refused although it leads to an existing
  // folder.
  EXPECT_TRUE(CreateMissingFoldersWithMode(temp.path() / "linked", 0755));
}

TEST(ExplicitModesTest, ALinkInPlaceOfTheFolderIsRefusedAndItsTargetKeepsItsMode) {
  testing::TempFolder temp;
  fs::create_directories(temp.path() / "elsewhere");
  fs::permissions(temp.path() / "elsewhere", fs::perms(0777));
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "linked");
  EXPECT_TRUE(CreateFolderWithMode(temp.path() / "linked", 0750));
  // Had the mode been set through the link, the target would now be 0750.
  EXPECT_EQ(fs::status(temp.path() / "elsewhere").permissions(), fs::perms(0777));
}

// Every case builds its own small tree in a fresh folder and returns the path to judge, so no case
// sees another's modes or links. The temporary folder's own chain has to pass the check too, or
// the cases expected to be trusted would fail.
TEST(TrustedToRunTest, OnlyAnAbsoluteFileThatNoOtherAccountCanReplace) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;  // the file to check
    bool trusted;
  };
  // Makes the script and sets its mode explicitly, so that the umask has no say in the verdict.
  const auto program = [](const fs::path& folder, fs::perms mode) {
    fs::create_directories(folder);
    testing::WriteFile(folder / "program", "#!/bin/sh\n");
    fs::permissions(folder / "program", mode);
    return folder / "program";
  };
  const Case cases[] = {
      {"own file in own folder", [&](const fs::path& root) { return program(root / "bin", fs::perms(0755)); }, true},
      {"file writable by others",
       [&](const fs::path& root) { return program(root / "bin", fs::perms(0757)); }, false},
      {"file writable by the group",
       [&](const fs::path& root) { return program(root / "bin", fs::perms(0775)); }, false},
      {"folder writable by others",
       [&](const fs::path& root) {
         const auto file = program(root / "bin", fs::perms(0755));
         // Opened only after the program is in place; the program itself stays 0755, so the
         // refusal can come only from its folder.
         fs::permissions(root / "bin", fs::perms(0777));
         return file;
       },
       false},
      {"folder writable by others with the sticky bit",
       [&](const fs::path& root) {
         const auto file = program(root / "bin", fs::perms(0755));
         // In a sticky folder only the owner of an entry, the owner of the folder or root may
         // rename or remove it, so write access for others does not let them replace the program.
         fs::permissions(root / "bin", fs::perms(01777));
         return file;
       },
       true},
      {"link to a file in a folder writable by others",
       [&](const fs::path& root) {
         const auto file = program(root / "open", fs::perms(0755));
         fs::permissions(root / "open", fs::perms(0777));
         fs::create_directories(root / "bin");
         // The link lies in a folder that others cannot write, so the refusal has to come from
         // following it to the open folder of its target.
         fs::create_symlink(file, root / "bin" / "program");
         return root / "bin" / "program";
       },
       false},
      {"a folder", [&](const fs::path& root) { fs::create_directories(root / "bin"); return root / "bin"; }, false},
      {"missing", [&](const fs::path& root) { return root / "none"; }, false},
      {"relative", [&](const fs::path&) { return fs::path("bin/program"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    const fs::path file = c.make(temp.path());
    // An empty reason means trusted; the reason is printed when the verdict is not the expected
    // one.
    EXPECT_EQ(WhyNotTrustedToRun(file).empty(), c.trusted) << WhyNotTrustedToRun(file);
  }
}

// A folder judged at every request: each answer is the rule's answer for
// the chain as it stands at that moment, whether a folder's mode changed,
// a folder was swapped for another or for a link, or the name goes through
// a link that was pointed elsewhere.
TEST(TrustedFolderCheckTest, EachAnswerIsTheRulesAnswerForTheChainAsItStandsNow) {
  testing::TempFolder temp;
  const fs::path above = temp.path() / "install";
  const fs::path folder = above / "ui";
  fs::create_directories(folder);
  // Prepared now for a later step, which moves it into the place of "install" with its own "ui"
  // inside.
  fs::create_directories(temp.path() / "other" / "ui");
  fs::create_directories(temp.path() / "open" / "ui");
  // Only the upper folder is open, not the "ui" in it, so a check that looked at the last folder
  // alone would miss it.
  fs::permissions(temp.path() / "open", fs::perms(0777));
  const fs::path linked = temp.path() / "link";
  fs::create_symlink(above, linked);
  // The reason names the folder that was really reached, "open", even when the path asked about
  // went through a link.
  const std::string open_above = "the folder '" + (temp.path() / "open").string() + "' is writable by others";

  // Both objects live through all the steps, so an answer carried over from an earlier state would
  // differ from the expected one.
  TrustedFolderCheck check;
  TrustedFolderCheck through_link;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string folder_why;  // for `folder`
    std::string linked_why;  // for `linked` / "ui"
  };
  // The steps build on each other: each changes the tree that the one before it left, so their
  // order matters.
  const Step steps[] = {
      {"as made", [] {}, "", ""},
      {"the folder above opened to all", [&] { fs::permissions(above, fs::perms(0777)); },
       "the folder '" + above.string() + "' is writable by others",
       "the folder '" + above.string() + "' is writable by others"},
      {"and closed again", [&] { fs::permissions(above, fs::perms(0755)); }, "", ""},
      {"the folder itself opened to its group", [&] { fs::permissions(folder, fs::perms(0775)); },
       "the folder '" + folder.string() + "' is writable by others",
       "the folder '" + folder.string() + "' is writable by others"},
      {"and closed again", [&] { fs::permissions(folder, fs::perms(0755)); }, "", ""},
      {"the folder above swapped for a link to an open one",
       [&] {
         // The path in `folder` stays the same text but now leads to "open/ui"; `linked` points at
         // "install" and so gets there as well.
         fs::rename(above, temp.path() / "install.old");
         fs::create_symlink(temp.path() / "open", above);
       },
       open_above, open_above},
      {"and for another trusted folder",
       [&] {
         // Removes only the link, not the open folder behind it, and frees the name for the
         // rename.
         fs::remove(above);
         fs::rename(temp.path() / "other", above);
       },
       "", ""},
      {"the link pointed at the open folder",
       [&] {
         // `folder` does not pass through this link, so its answer stays empty while the linked
         // path is refused.
         fs::remove(linked);
         fs::create_symlink(temp.path() / "open", linked);
       },
       "", open_above},
      {"the folder gone", [&] { fs::remove_all(above); }, "'" + folder.string() + "' cannot be resolved: No such file or directory",
       open_above},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Each path is asked about twice with no change in between: once against the fixed text and
    // once against the free function, so the two ways of asking must also agree with each other.
    EXPECT_EQ(check.WhyNot(folder), step.folder_why);
    EXPECT_EQ(check.WhyNot(folder), WhyNotTrustedFolder(folder));
    EXPECT_EQ(through_link.WhyNot(linked / "ui"), step.linked_why);
    EXPECT_EQ(through_link.WhyNot(linked / "ui"), WhyNotTrustedFolder(linked / "ui"));
  }
}

TEST(AtomicFileTest, FollowsALinkOnlyWhenAsked) {
  struct Case {
    bool follow;
    bool link_stays;
  };
  // When followed, the link stays and its target gets the new text; when not, a regular file takes
  // the link's place and the target keeps "old".
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    testing::TempFolder temp;
    const auto target = temp.path() / "elsewhere.conf";
    const auto link = temp.path() / "linked.conf";
    testing::WriteFile(target, "old");
    fs::create_symlink(target, link);
    ASSERT_FALSE(WriteFileAtomically(link, "new", {.follow_links = c.follow}));
    EXPECT_EQ(fs::is_symlink(link), c.link_stays);
    EXPECT_EQ(testing::ReadFile(target), c.follow ? "new" : "old");
    // Reads "new" either way, so this alone would not tell the two cases apart; the two checks
    // above do.
    EXPECT_EQ(testing::ReadFile(link), "new");
  }
}

TEST(AtomicFileTest, ALinkLoopIsAnErrorAndNothingIsWritten) {
  testing::TempFolder temp;
  fs::create_symlink(temp.path() / "b", temp.path() / "a");
  fs::create_symlink(temp.path() / "a", temp.path() / "b");
  EXPECT_EQ(WriteFileAtomically(temp.path() / "a", "x", {.follow_links = true}),
            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // The two links are all there is; a temporary file left behind would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFileTest, AFailedRenameKeepsWhatWasThereAndLeavesNoTemporary) {
  testing::TempFolder temp;
  // A folder in the file's place: the rename over it fails, even as root.
  const auto path = temp.path() / "taken";
  fs::create_directories(path);
  // Content inside the folder shows afterwards that the failed write neither emptied nor replaced
  // it.
  testing::WriteFile(path / "inside", "old");
  EXPECT_TRUE(WriteFileAtomically(path, "new"));
  EXPECT_EQ(testing::ReadFile(path / "inside"), "old");
  // The one entry is "taken" itself; a temporary left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(FileLockTest, RefusesALinkInPlaceOfTheLockFile) {
  testing::TempFolder temp;
  testing::WriteFile(temp.path() / "real", "");
  fs::create_symlink(temp.path() / "real", temp.path() / "lock");
  std::error_code error;
  EXPECT_FALSE(LockFileExclusively(temp.path() / "lock", 0600, std::chrono::seconds(1), error));
  EXPECT_TRUE(error);
  // The same `error` still holds the refusal from above, so a successful lock has to clear it.
  EXPECT_TRUE(LockFileExclusively(temp.path() / "other.lock", 0600, std::chrono::seconds(1), error));
  EXPECT_FALSE(error);
}

// Whoever can open a lock file can hold its lock; a holder that never lets
// go costs a waiter its wait, not its thread: it fails with timed_out after
// the time it was given, and the expiry is reported.
TEST(FileLockTest, AWaitForALockHeldElsewhereEndsWhenItsTimeIsUpAndIsReported) {
  testing::TempFolder temp;
  const auto lock_file = temp.path() / "held.lock";
  std::error_code error;
  // Another open description of the same file holds it (as another process would).
  const UniqueFd holder = LockFileExclusively(lock_file, 0600, std::chrono::seconds(1), error);
  ASSERT_TRUE(holder) << error.message();

  std::vector<std::pair<fs::path, std::chrono::milliseconds>> reported;
  // The lambda writes to a local vector, so the reporter is taken away again right after the wait,
  // before that vector is gone.
  SetLockWaitReporter([&](const fs::path& file, std::chrono::milliseconds waited) { reported.emplace_back(file, waited); });
  // Waits on this runtime return at once while its clock moves on, so the 2.5 seconds can be
  // checked to the millisecond without the test sleeping.
  FakeRuntime runtime(FakeRuntime::Waits::ReturnAtOnce);
  const SteadyTime start = runtime.SteadyNow();
  const UniqueFd waiter = LockFileExclusively(lock_file, 0600, std::chrono::milliseconds(2500), error, runtime);
  SetLockWaitReporter({});

  EXPECT_FALSE(waiter);
  EXPECT_EQ(error, std::errc::timed_out);
  EXPECT_EQ(runtime.SteadyNow() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, lock_file);
  EXPECT_EQ(reported[0].second, std::chrono::milliseconds(2500));
}

// A lock file is made 0600 whatever the umask, and one left with a wider
// mode is narrowed, so that no other account can open it.
TEST(FileLockTest, TheLockFileHasItsModeWhateverTheUmaskAndAWiderOneIsNarrowed) {
  testing::TempFolder temp;
  std::error_code error;
  {
    // With umask 0 the lock file would show any bit beyond 0600 that it was created with.
    const testing::UmaskScope scope(0);
    ASSERT_TRUE(LockFileExclusively(temp.path() / "new.lock", 0600, std::chrono::seconds(1), error));
  }
  EXPECT_EQ(fs::status(temp.path() / "new.lock").permissions(), fs::perms(0600));

  testing::WriteFile(temp.path() / "old.lock", "");
  fs::permissions(temp.path() / "old.lock", fs::perms(0644));
  // The file already exists as 0644, so a creation mode has no effect on it; the lock call must
  // change the mode itself.
  ASSERT_TRUE(LockFileExclusively(temp.path() / "old.lock", 0600, std::chrono::seconds(1), error));
  EXPECT_EQ(fs::status(temp.path() / "old.lock").permissions(), fs::perms(0600));
}

TEST(FileLockTest, APrivateLockFolderIsTheOwnersAloneAndNeverALink) {
  testing::TempFolder temp;
  {
    const testing::UmaskScope scope(0);
    EXPECT_FALSE(PrivateLockFolder(temp.path() / "run" / "locks"));
  }
  EXPECT_EQ(fs::status(temp.path() / "run" / "locks").permissions(), fs::perms(0700));
  // Only the last folder is private: a missing parent is made 0755, even under umask 0.
  EXPECT_EQ(fs::status(temp.path() / "run").permissions(), fs::perms(0755));

  // An existing folder that others could write is narrowed.
  fs::create_directories(temp.path() / "open");
  fs::permissions(temp.path() / "open", fs::perms(0777));
  EXPECT_FALSE(PrivateLockFolder(temp.path() / "open"));
  EXPECT_EQ(fs::status(temp.path() / "open").permissions(), fs::perms(0700));

  fs::create_directories(temp.path() / "elsewhere");
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "linked");
  // True means an error: the link is refused although it leads to a folder of the same owner.
  EXPECT_TRUE(PrivateLockFolder(temp.path() / "linked"));
}

}  // namespace
}  // namespace brenmoor::platform
