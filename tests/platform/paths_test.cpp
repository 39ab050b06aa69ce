#include "Platform/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

TEST(PathsTest, DataFolderFollowsProgramData) {
  testing::TempDataFolder data;
  EXPECT_EQ(ProgramDataFolder(), data.program_data());
  EXPECT_EQ(DataFolder(), data.program_data() / "Brenmoor");
  EXPECT_FALSE(IsDefaultDataFolder());
}

TEST(PathsTest, EmptyProgramDataFallsBackToMachineFolder) {
  testing::TempDataFolder data;
  ::setenv("ProgramData", "", 1);
  EXPECT_TRUE(IsDefaultDataFolder());
  EXPECT_NE(ProgramDataFolder(), std::filesystem::path());
  EXPECT_NE(ProgramDataFolder(), std::filesystem::path(""));
}

TEST(PathsTest, RunFolderFollowsEnvironmentThenDataFolder) {
  testing::TempDataFolder data;
  EXPECT_EQ(RunFolder(), data.run_folder());
  ::unsetenv("BRENMOOR_RUN_DIR");
  const auto fallback = RunFolder();
  EXPECT_TRUE(fallback == "/run/brenmoor" || fallback == DataFolder() / "run") << fallback;
}

TEST(PathsTest, ExecutableFolderHoldsThisTest) {
  const auto exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.filename(), "platform_test");
  EXPECT_EQ(ExecutableFolder(), exe.parent_path());
}

}  // namespace
}  // namespace brenmoor::platform
