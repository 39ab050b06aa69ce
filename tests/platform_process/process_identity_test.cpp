/*
 * Checks that a process is told apart by its pid together with its start time, so that a pid used
 * again does not pass for the earlier process. One test reads a prepared proc tree, where exact
 * numbers can be compared. The other uses the live system and follows a shell from its start
 * through the zombie state until it is reaped.
 */
#include "Platform/process/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/process/process.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

std::filesystem::path FixtureProc() { return testing::TestDataFolder() / "platform_process" / "proc"; }

TEST(ProcessIdentityTest, ReadsStartTimeBehindOddCommandNames) {
  // The command name "odd) name (x" holds spaces and parentheses.
  auto identity = IdentifyProcess(4242, FixtureProc());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->start_time, 987654u);
  EXPECT_TRUE(IsProcessRunning({4242, 987654}, FixtureProc()));
  // Pid 4242 exists, but its recorded start time is 987654, so a difference of one already means a
  // different process.
  EXPECT_FALSE(IsProcessRunning({4242, 987655}, FixtureProc())) << "same pid, another process";
  EXPECT_FALSE(IsProcessRunning({4243, 555}, FixtureProc())) << "a zombie has ended";
  EXPECT_FALSE(IdentifyProcess(4244, FixtureProc()).has_value());
  EXPECT_EQ(RunningStartTime(4242, FixtureProc()), 987654u);
  EXPECT_FALSE(RunningStartTime(4243, FixtureProc())) << "a zombie has ended";
  EXPECT_FALSE(RunningStartTime(4244, FixtureProc()));
  EXPECT_EQ(CurrentBootId(FixtureProc()), "0b1c2d3e-aaaa-bbbb-cccc-123456789abc");
}

TEST(ProcessIdentityTest, TellsThisProcessFromOneThatEnded) {
  auto self = CurrentProcessIdentity();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_TRUE(IsProcessRunning(*self));
  EXPECT_FALSE(CurrentBootId().empty());

  SpawnOptions options;
  options.arguments = {"-c", "exit 0"};
  SpawnResult result = SpawnProcess("/bin/sh", options);
  ASSERT_TRUE(result.ok()) << result.detail;
  auto child = IdentifyProcess(result.child.pid());
  // The identity is taken before Wait(): until the child is reaped its /proc entry stays, so this
  // works even if the shell has already exited.
  ASSERT_TRUE(child.has_value());
  // Not yet reaped, the child lingers as a zombie, which must count as ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (IsProcessRunning(*child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(IsProcessRunning(*child));
  EXPECT_TRUE(IdentifyProcess(child->pid).has_value()) << "the zombie still has its /proc entry";
  result.child.Wait();
  EXPECT_FALSE(IsProcessRunning(*child));
}

}  // namespace
}  // namespace brenmoor::platform
