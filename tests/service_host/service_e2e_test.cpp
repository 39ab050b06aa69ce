#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "Platform/process/process.h"
#include "Platform/service_control/service_control.h"
#include "tests/service_host/log_lines.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

using brenmoor::platform::ServiceControlManager;
using brenmoor::platform::ServiceState;
using brenmoor::platform::ServiceStatus;
using brenmoor::testing::ContainsInOrder;
using brenmoor::testing::LogMessages;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::WriteFile;

constexpr const char* kServiceName = "BrenmoorService";

// Runs the service program by hand in a temporary data folder, as a user
// would, and makes sure no service it started outlives the test.
class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(data_.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  }

  void TearDown() override {
    ServiceStatus status;
    if (Query(status) && status.pid > 0 && status.state != ServiceState::Stopped) ::kill(status.pid, SIGKILL);
  }

  // Runs the program by hand; it installs and starts the service, prints
  // what it did into `printed` and exits.
  int RunByHand(std::string* printed = nullptr) {
    brenmoor::platform::SpawnOptions options;
    auto environment = brenmoor::platform::CurrentEnvironment();
    brenmoor::platform::SetEnvironmentValue(environment, "DEV_VERBOSE_CONSOLE", "");
    options.environment = environment;
    options.capture_stdout = true;
    auto spawned = brenmoor::platform::SpawnProcess(program_, options);
    EXPECT_TRUE(spawned.ok()) << spawned.detail;
    const std::string output = spawned.child.ReadStdoutToEnd();
    if (printed != nullptr) *printed = output;
    const auto status = spawned.child.Wait();
    return status && status->exited ? status->code : -1000;
  }

  bool Query(ServiceStatus& status) {
    ServiceControlManager manager;
    return manager.QueryServiceStatus(kServiceName, status).ok();
  }

  // Polls the service's state until it is `state`; false after `limit`.
  bool WaitForState(ServiceState state, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ServiceStatus status;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query(status) && status.state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::filesystem::path Log(const char* component) const {
    return data_.data_folder() / "log" / (std::string(component) + ".log");
  }

  TempDataFolder data_;
  std::filesystem::path program_ = BRENMOOR_SERVICE_PROGRAM;
};

TEST_F(ServiceProgramTest, RunByHandInstallsStartsAndStopsOnTerminate) {
  std::string printed;
  ASSERT_EQ(RunByHand(&printed), 0);

  ServiceStatus status;
  ASSERT_TRUE(Query(status));
  ASSERT_EQ(status.state, ServiceState::Running);
  ASSERT_GT(status.pid, 0);
  const std::string pid = std::to_string(status.pid);
  EXPECT_EQ(printed, "BrenmoorService installed and started (pid " + pid + ").\n" +
                         "  Data folder: " + data_.data_folder().string() + "\n" +
                         "  Log:         " + (data_.data_folder() / "log" / "service_main.log").string() + "\n" +
                         "  Page:        http://127.0.0.1:8123/\n" +
                         "  To stop it:  kill " + pid + "\n");
  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_engine")),
                              {"StartServiceCtrlDispatcher failed: ", "Service installed successfully",
                               "ServiceMain started", "Service is running", "Worker thread started"}))
      << ReadFile(Log("service_engine"));

  ASSERT_EQ(::kill(status.pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForState(ServiceState::Stopped, std::chrono::seconds(60)));

  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_main")),
                              {"Service is running. Press Ctrl+C to stop.",
                               "StopServices requested; beginning shutdown sequence...", "Stopping HTTP server...",
                               "HTTP server stopped", "Stopping CHE and saving neural models...",
                               "CHE stopped and models saved successfully.", "Database shutdown complete.",
                               "StopServices completed."}))
      << ReadFile(Log("service_main"));
  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_engine")),
                              {"SERVICE_CONTROL_STOP received", "Worker thread stopped", "Service stopped"}))
      << ReadFile(Log("service_engine"));
  EXPECT_FALSE(ContainsInOrder(LogMessages(Log("service_main")), {"[LHM] Not available"}));
  EXPECT_EQ(ReadFile(data_.data_folder() / "config" / "brenmoor.conf").rfind("# Brenmoor configuration file", 0),
            0u);
}

TEST_F(ServiceProgramTest, SecondRunByHandFindsTheServiceRunning) {
  ASSERT_EQ(RunByHand(), 0);
  std::string printed;
  ASSERT_EQ(RunByHand(&printed), 0);
  EXPECT_EQ(printed.rfind("BrenmoorService is already running (pid ", 0), 0u) << printed;
  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_engine")),
                              {"Service installed successfully", "Service already exists"}));
  // One start only: the second run found the service running.
  const auto messages = LogMessages(Log("service_engine"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "ServiceMain started"), 1);
}

}  // namespace
}  // namespace Brenmoor
