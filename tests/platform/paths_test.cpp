#include "Platform/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

// With no ProgramData, no writable machine folder and no HOME, the data
// folder must not land in a temporary folder that every user can write.
TEST(PathsTest, LastFallbackIsNeverASharedTemporaryFolder) {
  testing::TempFolder temp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::unsetenv("ProgramData");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    // As root the machine folder is writable: become an account that may not
    // write it, as a service run by an ordinary user is.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    if (::access("/var/lib", W_OK) == 0) ::_exit(3);
    const std::string folder = ProgramDataFolder().string();
    [[maybe_unused]] auto ignored = ::write(pipe_fds[1], folder.data(), folder.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string folder;
  char chunk[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) folder.append(chunk, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the machine folder is writable here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(folder.empty());
  for (const std::string shared : {temp.path().string(), std::string("/tmp"), std::string("/var/tmp"),
                                   std::string("/dev/shm")}) {
    EXPECT_NE(folder.rfind(shared, 0), 0u) << folder << " is inside " << shared;
  }
}

TEST(PathsTest, RunFolderFollowsEnvironmentThenDataFolder) {
  testing::TempDataFolder data;
  EXPECT_EQ(RunFolder(), data.run_folder());
  ::unsetenv("BRENMOOR_RUN_DIR");
  const auto fallback = RunFolder();
  EXPECT_TRUE(fallback == "/run/brenmoor" || fallback == DataFolder() / "run") << fallback;
}

// The sensor service runs in the program's folder, not in the service's
// working folder: a relative ProgramData or BRENMOOR_RUN_DIR must reach it
// as the absolute folder the service itself uses.
TEST(PathsTest, RelativeFolderVariablesAreTakenFromTheWorkingFolder) {
  struct Case {
    const char* program_data;
    const char* run_dir;
    std::string expected_program_data;  // below the working folder unless absolute
    std::string expected_run_dir;
  };
  const Case cases[] = {
      {"data", "run", "data", "run"},
      {"./a/../data/", "x/./run", "data/", "x/run"},
      {"/srv/brenmoor", "/run/brenmoor-test", "/srv/brenmoor", "/run/brenmoor-test"},
      // "link" leads to t/deep: its ".." is t, as the system walks it.
      {"link/../data", "link/../run", "t/data", "t/run"},
  };
  testing::TempDataFolder data;
  testing::TempFolder working;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(working.path());
  const auto here = std::filesystem::current_path();
  std::filesystem::create_directories(here / "t" / "deep");
  std::filesystem::create_directory_symlink(here / "t" / "deep", here / "link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program_data);
    ::setenv("ProgramData", c.program_data, 1);
    ::setenv("BRENMOOR_RUN_DIR", c.run_dir, 1);
    ResolveRelativeFolderVariables();
    EXPECT_EQ(std::string(::getenv("ProgramData")), (here / c.expected_program_data).string());
    EXPECT_EQ(std::string(::getenv("BRENMOOR_RUN_DIR")), (here / c.expected_run_dir).string());
  }
  std::filesystem::current_path(before);
}

TEST(PathsTest, ExecutableFolderHoldsThisTest) {
  const auto exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.filename(), "platform_test");
  EXPECT_EQ(ExecutableFolder(), exe.parent_path());
}

}  // namespace
}  // namespace brenmoor::platform
