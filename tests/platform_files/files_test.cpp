// Whole-file replacement: readers never see a mix, links stay links only
// when asked, a replaced file keeps its permissions, and an error leaves the
// old file whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/files/files.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, ReplacesContentAndReportsAMissingFolder) {
  testing::TempFolder temp;
  const auto path = temp.path() / "file";
  EXPECT_FALSE(WriteFileAtomically(path, "first"));
  EXPECT_FALSE(WriteFileAtomically(path, "second"));
  EXPECT_EQ(testing::ReadFile(path), "second");
  EXPECT_EQ(WriteFileAtomically(temp.path() / "missing" / "file", "x"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(WriteFileAtomically(fs::path(), "x"), std::errc::no_such_file_or_directory);
}

TEST(AtomicFileTest, NewFilesTakeTheModeAndReplacedFilesKeepTheirs) {
  testing::TempFolder temp;
  const auto path = temp.path() / "file";
  ASSERT_FALSE(WriteFileAtomically(path, "a", {.mode = 0600}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_FALSE(WriteFileAtomically(path, "b", {.mode = 0600}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(AtomicFileTest, FollowsALinkOnlyWhenAsked) {
  struct Case {
    bool follow;
    bool link_stays;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    testing::TempFolder temp;
    const auto target = temp.path() / "elsewhere.conf";
    const auto link = temp.path() / "linked.conf";
    testing::WriteFile(target, "old");
    fs::create_symlink(target, link);
    ASSERT_FALSE(WriteFileAtomically(link, "new", {.follow_links = c.follow}));
    EXPECT_EQ(fs::is_symlink(link), c.link_stays);
    EXPECT_EQ(testing::ReadFile(target), c.follow ? "new" : "old");
    EXPECT_EQ(testing::ReadFile(link), "new");
  }
}

TEST(AtomicFileTest, ALinkLoopIsAnErrorAndNothingIsWritten) {
  testing::TempFolder temp;
  fs::create_symlink(temp.path() / "b", temp.path() / "a");
  fs::create_symlink(temp.path() / "a", temp.path() / "b");
  EXPECT_EQ(WriteFileAtomically(temp.path() / "a", "x", {.follow_links = true}),
            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFileTest, AFailedRenameKeepsWhatWasThereAndLeavesNoTemporary) {
  testing::TempFolder temp;
  // A folder in the file's place: the rename over it fails, even as root.
  const auto path = temp.path() / "taken";
  fs::create_directories(path);
  testing::WriteFile(path / "inside", "old");
  EXPECT_TRUE(WriteFileAtomically(path, "new"));
  EXPECT_EQ(testing::ReadFile(path / "inside"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(FileLockTest, RefusesALinkInPlaceOfTheLockFile) {
  testing::TempFolder temp;
  testing::WriteFile(temp.path() / "real", "");
  fs::create_symlink(temp.path() / "real", temp.path() / "lock");
  std::error_code error;
  EXPECT_FALSE(LockFileExclusively(temp.path() / "lock", 0600, error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(LockFileExclusively(temp.path() / "other.lock", 0600, error));
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace brenmoor::platform
