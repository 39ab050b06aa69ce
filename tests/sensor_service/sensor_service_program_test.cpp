/*
 * Runs the built sensor service as a real child process and talks to it over its pipe, to check
 * what it answers and how it ends: on a shutdown request, with its parent, on SIGTERM or over a
 * bad command line. StartService hands it the parent pid and a fixture tree, Connect polls until
 * the pipe opens, Ask makes one batch request and WaitForExit polls for the exit status. Each test
 * makes its TempDataFolder before it starts the service, because the pipe's path lies in that
 * folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LHMService/sensor-service/sensor_reply.h"
#include "LHMService/sensor-service/sensor_service.h"
#include "Platform/process/process.h"
#include "Platform/sensor_pipe/sensor_pipe.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::sensor_service {
namespace {

using platform::ChildProcess;
using platform::ExitStatus;
using platform::PipeError;
using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};
// Guards against a test that would otherwise hang; no test measures it.
constexpr milliseconds kGiveUp{20000};
constexpr milliseconds kPause{10};

// The fixture root is set in a copy of the current environment, so this process's own stays as it
// is. A failed start is only recorded here; the child is handed back either way.
ChildProcess StartService(const std::vector<std::string>& arguments, const std::filesystem::path& root) {
  platform::SpawnOptions options;
  options.arguments = arguments;
  std::vector<std::string> environment = platform::CurrentEnvironment();
  platform::SetEnvironmentValue(environment, "BRENMOOR_SENSOR_ROOT", root.string());
  options.environment = environment;
  platform::SpawnResult started = platform::SpawnProcess(BRENMOOR_LHM_SERVICE_PROGRAM, options);
  EXPECT_TRUE(started.ok()) << started.detail;
  return std::move(started.child);
}

ChildProcess StartService(pid_t parent, const std::filesystem::path& root) {
  return StartService({std::to_string(parent)}, root);
}

// The exit of `child`; empty (and the child killed) when it does not end.
std::optional<ExitStatus> WaitForExit(ChildProcess& child) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto status = child.TryWait()) return status;
    std::this_thread::sleep_for(kPause);
  }
  // Waiting after the kill reaps the child, so a hanging service leaves no zombie behind for the
  // tests that follow.
  child.Signal(SIGKILL);
  child.Wait();
  return std::nullopt;
}

// Connects once the service listens; empty when it ends first.
std::unique_ptr<platform::SensorPipeConnection> Connect(ChildProcess& service) {
  const auto path = platform::SensorPipePath(kSensorPipeName);
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto connection = platform::OpenSensorPipe(path)) return connection;
    // A service that has already ended will never listen, so this returns at once instead of using
    // up the twenty seconds.
    if (service.TryWait()) return nullptr;
    std::this_thread::sleep_for(kPause);
  }
  return nullptr;
}

std::string Ask(platform::SensorPipeConnection& connection) {
  EXPECT_EQ(connection.Send(kBatchRequest, kWait), PipeError::None);
  std::string reply;
  EXPECT_EQ(connection.Receive(reply, kMaxReplyBytes, kWait), PipeError::None);
  return reply;
}

std::filesystem::path Desktop() { return testing::TestDataFolder() / "sensor_service" / "desktop"; }

TEST(SensorServiceProgramTest, AnswersBatchRequestsAndEndsOnShutdown) {
  testing::TempDataFolder data;
  ChildProcess service = StartService(::getpid(), Desktop());
  auto connection = Connect(service);
  ASSERT_NE(connection, nullptr);

  const std::string reply = Ask(*connection);
  // Each search begins behind the tag found before it, so the loop checks the order of the
  // sections and not just their presence.
  std::size_t at = 0;
  for (const auto tag : kSectionTags) {
    const std::size_t found = reply.find(tag, at);
    ASSERT_NE(found, std::string::npos) << tag << " in " << reply;
    at = found + tag.size();
  }
  EXPECT_NE(reply.find("\nGPU:{\"Sensors\":[{\"Hardware\":\"AMD Radeon RX 6800/6800 XT / 6900 XT\""), std::string::npos);
  EXPECT_NE(reply.find("\"Hardware\":\"Nuvoton NCT6798\""), std::string::npos);
  EXPECT_NE(reply.find("\"Hardware\":\"Samsung SSD 980 PRO 1TB\""), std::string::npos);
  EXPECT_TRUE(reply.ends_with("\nBATTERY:"));

  ASSERT_EQ(connection->Send(kShutdownRequest, kWait), PipeError::None);
  const auto status = WaitForExit(service);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_FALSE(std::filesystem::exists(platform::SensorPipePath(kSensorPipeName)));
}

TEST(SensorServiceProgramTest, ServesTheNextClientWhenOneLeavesAndIgnoresUnknownRequests) {
  testing::TempDataFolder data;
  ChildProcess service = StartService(::getpid(), Desktop());
  auto first = Connect(service);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Ask(*first).starts_with("CPU:"));
  // Closing the only connection must send the service back to waiting for a client, not end it.
  first.reset();

  auto second = Connect(service);
  ASSERT_NE(second, nullptr);
  // Neither message may be answered: the next Ask would receive that answer in place of the batch
  // reply and find no "CPU:" at its start.
  ASSERT_EQ(second->Send("HELLO\n", kWait), PipeError::None);
  ASSERT_EQ(second->Send(std::string(1000, 'x'), kWait), PipeError::None);
  EXPECT_TRUE(Ask(*second).starts_with("CPU:"));

  ASSERT_EQ(second->Send(kShutdownRequest, kWait), PipeError::None);
  const auto status = WaitForExit(service);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
}

TEST(SensorServiceProgramTest, EndsWhenItsParentEnds) {
  testing::TempDataFolder data;
  // The stand-in parent: a cat that ends when its input closes.
  int ends[2];
  // Close-on-exec keeps stray copies of the write end out of cat and the service. With such a copy
  // still open, closing the write end here would not end cat's input, and cat would never exit.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  platform::SpawnOptions parent_options;
  parent_options.descriptors.push_back({STDIN_FILENO, read_end.get()});
  platform::SpawnResult parent = platform::SpawnProcess("/bin/cat", parent_options);
  ASSERT_TRUE(parent.ok()) << parent.detail;
  read_end.Reset();

  ChildProcess service = StartService(parent.child.pid(), Desktop());
  auto connection = Connect(service);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(Ask(*connection).starts_with("CPU:"));

  // This closes the last write end, so cat reads end of file and exits.
  write_end.Reset();
  // The wait reaps cat, so the watched process is really gone and not a zombie that still holds
  // its pid.
  ASSERT_TRUE(parent.child.Wait().has_value());
  const auto status = WaitForExit(service);
  ASSERT_TRUE(status.has_value()) << "the sensor service outlived its parent";
  EXPECT_TRUE(status->Succeeded());
  // Its client sees the end as a broken pipe.
  std::string reply;
  EXPECT_EQ(connection->Receive(reply, kMaxReplyBytes, kWait), PipeError::Broken);
}

TEST(SensorServiceProgramTest, EndsAtOnceWhenItsParentIsAlreadyGone) {
  testing::TempDataFolder data;
  platform::SpawnResult parent = platform::SpawnProcess("/bin/true", {});
  ASSERT_TRUE(parent.ok());
  const pid_t gone = parent.child.pid();
  // Reaped before the service starts, so the pid handed over belongs to a process that has already
  // ended.
  ASSERT_TRUE(parent.child.Wait().has_value());

  ChildProcess service = StartService(gone, Desktop());
  const auto status = WaitForExit(service);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_FALSE(std::filesystem::exists(platform::SensorPipePath(kSensorPipeName)));
}

TEST(SensorServiceProgramTest, StopSignalEndsItAndRemovesTheSocket) {
  testing::TempDataFolder data;
  ChildProcess service = StartService(::getpid(), Desktop());
  // The connection closes again at the end of this statement. Making it proves that the service is
  // listening, so there is a socket file for the signal to have removed.
  ASSERT_NE(Connect(service), nullptr);
  ASSERT_TRUE(service.Signal(SIGTERM));
  const auto status = WaitForExit(service);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_FALSE(std::filesystem::exists(platform::SensorPipePath(kSensorPipeName)));
}

TEST(SensorServiceProgramTest, RefusesACommandLineWithoutOneParentPid) {
  testing::TempDataFolder data;
  const std::vector<std::vector<std::string>> command_lines = {{}, {"abc"}, {"0"}, {"-5"}, {"12x"}, {"1", "2"}};
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments.front());
    ChildProcess service = StartService(arguments, Desktop());
    const auto status = WaitForExit(service);
    ASSERT_TRUE(status.has_value());
    // Tells an exit with code 2 apart from a death by signal.
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
  }
}

}  // namespace
}  // namespace brenmoor::sensor_service
