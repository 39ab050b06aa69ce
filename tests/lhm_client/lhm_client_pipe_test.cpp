#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "LHMService/integration/lhm_service_loader.h"
#include "Platform/process/process.h"
#include "Platform/sensor_pipe/sensor_pipe.h"
#include "tests/lhm_client/lhm_client_pipe_test.h"
#include "tests/lhm_client/lhm_client_test_support.h"
#include "tests/support/temp_folder.h"

// The client over the real pipe, against a sibling that never answers.

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WaitForFile;
using brenmoor::testing::WaitForPipeServed;
using brenmoor::testing::WaitForProcessGone;

class SilentSiblingTest : public ::testing::Test {
 protected:
  SilentSiblingTest() {
    fs::create_symlink(BRENMOOR_SILENT_SIBLING, exe_folder_.path() / kLHMExecutableName);
  }

  LHMServiceOptions Options() const {
    LHMServiceOptions options;
    options.executable_folder = exe_folder_.path();
    options.working_folder = exe_folder_.path();
    options.send_timeout = 200ms;
    options.receive_timeout = 200ms;
    return options;
  }

  TempDataFolder data_;  // its own run folder, so its own pipe
  TempFolder exe_folder_;
};

TEST_F(SilentSiblingTest, UnansweredRequestFailsTheCycleWithinItsBound) {
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  const pid_t sibling = client.sibling_pid();

  // Each call returns once its bound has passed, with nothing read.
  for (int cycle = 0; cycle < 2; ++cycle) {
    const AllSensorData data = client.GetAllSensors();
    EXPECT_TRUE(data.cpu_sensors.empty());
    EXPECT_TRUE(data.motherboard_sensors.empty());
  }

  // The sibling stops on request; nothing is left behind.
  client.Shutdown();
  EXPECT_EQ(client.sibling_pid(), 0);
  EXPECT_TRUE(WaitForProcessGone(sibling));
  EXPECT_TRUE(TrackedLHMProcessIds().empty());
}

TEST_F(SilentSiblingTest, StaleInstanceIsStoppedFirst) {
  LHMServiceWrapper client(Options());
  ExpectStaleInstanceStoppedFirst(BRENMOOR_SILENT_SIBLING, client);
  client.Shutdown();
}

TEST_F(SilentSiblingTest, KilledOwnerTakesTheSiblingAlong) {
  ExpectSiblingEndsWithKilledOwner(exe_folder_.path());
}

}  // namespace

namespace {

// The parent of `pid` from /proc/<pid>/stat; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

}  // namespace

void ExpectStaleInstanceStoppedFirst(const std::filesystem::path& program, LHMServiceWrapper& client) {
  platform::SpawnOptions spawn;
  spawn.arguments = {std::to_string(::getpid())};
  platform::SpawnResult stale = platform::SpawnProcess(program, spawn);
  ASSERT_TRUE(stale.ok()) << stale.detail;
  // Serving, not merely bound: a client coming before the stale instance
  // listens would not see it, and nothing would ever ask it to stop.
  ASSERT_TRUE(WaitForPipeServed(platform::SensorPipePath(kLHMPipeName)));

  ASSERT_TRUE(client.Initialize());
  EXPECT_NE(client.sibling_pid(), stale.child.pid());
  const bool gone = WaitForProcessGone(stale.child.pid(), 30s);
  EXPECT_TRUE(gone) << "the stale instance was not asked to stop";
  if (!gone) stale.child.Signal(SIGKILL);
  const auto status = stale.child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
}

void ExpectSiblingEndsWithKilledOwner(const std::filesystem::path& sibling_folder) {
  // The orphaned sibling comes to this process rather than to the machine's
  // init, which in a container may never reap it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  TempFolder scratch;
  const fs::path pid_file = scratch.path() / "sibling.pid";
  platform::SpawnOptions spawn;
  spawn.arguments = {sibling_folder.string(), pid_file.string()};
  platform::SpawnResult host = platform::SpawnProcess(BRENMOOR_LHM_CLIENT_HOST, spawn);
  ASSERT_TRUE(host.ok()) << host.detail;
  ASSERT_TRUE(WaitForFile(pid_file, 15s)) << "the client in the host did not come up";
  const pid_t sibling = std::stoi(testing::ReadFile(pid_file));
  ASSERT_GT(sibling, 0);

  // kill -9 runs no exit hook and no destructor: only the sibling's own
  // watch on its owner can end it.
  ASSERT_TRUE(host.child.Signal(SIGKILL));
  host.child.Wait();
  const bool gone = WaitForProcessGone(sibling, 10s);
  EXPECT_TRUE(gone) << "sibling " << sibling << " outlived its owner";
  if (!gone && ParentOf(sibling) == ::getpid()) {
    // Adopted by this process, so it is ours to end: leave nothing running.
    ::kill(sibling, SIGKILL);
    ::waitpid(sibling, nullptr, 0);
  } else {
    ::waitpid(sibling, nullptr, WNOHANG);
  }
}

}  // namespace brenmoor::hardware
