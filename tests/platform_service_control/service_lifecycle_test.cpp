// A real service program started through the service manager and stopped
// with a signal, watched through queries.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "Platform/process/process.h"
#include "Platform/service_control/service_control.h"
#include "Platform/service_control/service_status_file.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

// The test program registers its dispatcher and handler under this same name, so the two must
// change together. The environment check in the first test also spells it out.
constexpr const char* kName = "BrenmoorTestService";

// A child process reaches its states on its own time.
bool Eventually(const std::function<bool()>& condition) {
  // A minute without its gate file makes the test program exit with 3, so one wait here is kept
  // shorter than that.
  return testing::Eventually(condition, std::chrono::seconds(30), std::chrono::milliseconds(10));
}

// The kernel separates the entries with NUL bytes. With newlines in their place and one more in
// front, each entry stands between two newlines, so a search for "\nNAME=value\n" cannot match
// part of a longer entry. An empty environment gives "\n" alone.
std::string Environ(pid_t pid) {
  std::string text = testing::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (char& c : text) {
    if (c == '\0') c = '\n';
  }
  return "\n" + text;
}

// Tells whether a SIGTERM sent to the whole process is still waiting to be taken. Signal n is bit
// n - 1 of the hexadecimal mask: SIGTERM is 15, so a mask of 4000 shifted right by 14 gives 1. A
// process that is gone has no status file and reads as not pending.
bool StopSignalPending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceDefinition service{kName, "Brenmoor Test Service", "Test service", BRENMOOR_TEST_SERVICE_PROGRAM,
                              ServiceStartType::Manual};
    ASSERT_TRUE(manager_.InstallService(service).ok());
  }

  void TearDown() override {
    // A test that failed half-way must not leave its service behind.
    ServiceStatus status;
    // A stopped service has pid 0, and kill(0, ...) would signal the test's own process group.
    if (manager_.QueryServiceStatus(kName, status).ok() && status.pid > 0) ::kill(status.pid, SIGKILL);
  }

  ServiceStatus Query() {
    ServiceStatus status;
    ServiceOutcome outcome = manager_.QueryServiceStatus(kName, status);
    // A function that returns a value cannot use the ASSERT macros, so a failed query is recorded
    // and the test goes on.
    EXPECT_TRUE(outcome.ok()) << outcome.detail;
    return status;
  }

  // Reads what the service last reported, past the manager, whose answer also depends on whether
  // the process is still alive.
  ServiceState RecordedState() {
    ServiceStatusRecord record;
    ReadServiceStatusFile(ServiceStatusFile(data_.run_folder(), kName), record);
    return record.status.state;
  }

  // The service polls for the bare file name in its working folder, which is the data folder. Only
  // the file's existence counts, so it is empty.
  void Release(const char* gate) { testing::WriteFile(data_.data_folder() / gate, ""); }

  // Must stay declared before the manager: members are built in order, so the temporary
  // ProgramData is there first and is removed last.
  testing::TempDataFolder data_;
  ServiceControlManager manager_;  // the machine's defaults, inside the temporary ProgramData
};

TEST_F(ServiceLifecycleTest, StartsRunsAndStopsWhileQueriesFollowEveryState) {
  ServiceOutcome started = manager_.StartService(kName);
  ASSERT_TRUE(started.ok()) << started.detail;

  ServiceStatus status = Query();
  // Holds whichever report is seen, the starter's or the service's first one, because the service
  // cannot get past this state before "run" exists.
  EXPECT_EQ(status.state, ServiceState::StartPending);
  const pid_t pid = status.pid;
  ASSERT_GT(pid, 0);

  // Started as the service, detached, in the data folder. The starter goes
  // on once the program is being loaded; its environment shows once the
  // load has set it up.
  ASSERT_TRUE(Eventually([&] { return Environ(pid) != "\n"; }));
  EXPECT_NE(Environ(pid).find("\nBRENMOOR_SERVICE_NAME=BrenmoorTestService\n"), std::string::npos);
  EXPECT_NE(Environ(pid).find("\nProgramData=" + data_.program_data().string() + "\n"), std::string::npos)
      << "the starter's environment is passed on";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), data_.data_folder());
  // A process whose session id is its own pid leads a session of its own, apart from the test's.
  EXPECT_EQ(::getsid(pid), pid);

  EXPECT_EQ(manager_.StartService(kName).result, ServiceResult::AlreadyRunning);

  // The service's own report replaces the starter's.
  ASSERT_TRUE(Eventually([&] { return Query().check_point == 1; }));
  status = Query();
  EXPECT_EQ(status.state, ServiceState::StartPending);
  EXPECT_EQ(status.wait_hint_ms, 3000u);
  EXPECT_EQ(status.controls_accepted, 0u);
  EXPECT_EQ(status.pid, pid);

  Release("run");
  ASSERT_TRUE(Eventually([&] { return Query().state == ServiceState::Running; }));
  status = Query();
  EXPECT_EQ(status.controls_accepted, kAcceptStop);
  EXPECT_EQ(status.check_point, 0u);
  EXPECT_EQ(status.pid, pid);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Waiting for this through Query() would never end, since the process stays alive until "exit"
  // exists.
  ASSERT_TRUE(Eventually([&] { return RecordedState() == ServiceState::Stopped; }));
  // Reported stopped, but the process is still on its way out.
  status = Query();
  EXPECT_EQ(status.state, ServiceState::StopPending);
  EXPECT_EQ(status.pid, pid);
  EXPECT_EQ(manager_.StartService(kName).result, ServiceResult::AlreadyRunning);

  Release("exit");
  ASSERT_TRUE(Eventually([&] { return Query().state == ServiceState::Stopped; }));
  EXPECT_EQ(Query().pid, 0);

  // And it can be started again.
  ASSERT_TRUE(manager_.StartService(kName).ok());
  // The exact state is open: "run" and "exit" are still there from the first round, so the new
  // process may already be running. It then waits for a stop, and TearDown kills it.
  EXPECT_NE(Query().state, ServiceState::Stopped);
}

TEST_F(ServiceLifecycleTest, StopDuringStartIsHeldUntilTheServiceRuns) {
  ASSERT_TRUE(manager_.StartService(kName).ok());
  ASSERT_TRUE(Eventually([&] { return Query().check_point == 1; }));
  const pid_t pid = Query().pid;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Without this wait the next check could pass merely because the signal had not been taken yet.
  ASSERT_TRUE(Eventually([&] { return !StopSignalPending(pid); })) << "the control thread takes the signal";
  EXPECT_EQ(Query().state, ServiceState::StartPending) << "the stop waits for a report that accepts it";

  // No second signal is sent: the Running report accepts stop, and the held one must be delivered
  // then.
  Release("run");
  ASSERT_TRUE(Eventually([&] { return RecordedState() == ServiceState::Stopped; }));
  Release("exit");
  ASSERT_TRUE(Eventually([&] { return Query().state == ServiceState::Stopped; }));
}

TEST_F(ServiceLifecycleTest, ProgramRunByHandIsNotStartedByTheServiceManager) {
  std::vector<std::string> environment = CurrentEnvironment();
  // The tests may themselves run under a service that set this variable, and the child would
  // inherit it.
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("BRENMOOR_SERVICE_NAME="); });
  SpawnOptions options;
  options.environment = environment;
  options.working_folder = data_.program_data();
  SpawnResult result = SpawnProcess(BRENMOOR_TEST_SERVICE_PROGRAM, options);
  ASSERT_TRUE(result.ok()) << result.detail;
  auto status = result.child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  // The program returns 2 when the dispatcher did not run it; 3 would mean it got as far as
  // waiting for a gate file.
  EXPECT_EQ(status->code, 2) << "the dispatcher refused it";
  EXPECT_EQ(Query().state, ServiceState::Stopped);
}

}  // namespace
}  // namespace brenmoor::platform
