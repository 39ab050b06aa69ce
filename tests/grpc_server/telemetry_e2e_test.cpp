// Runs the real service program as the service, in a temporary data folder,
// and talks to it as the desktop host does, on a free loopback port of its
// own: another program holding the service's usual port changes nothing.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "Platform/process/process.h"
#include "hardware_service.grpc.pb.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

using namespace std::chrono_literals;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempDataFolder;

constexpr const char* kListeningOn = "gRPC server listening on 127.0.0.1:";

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The children of every thread of `pid`.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "children");
    pid_t child = 0;
    while (file >> child) children.push_back(child);
  }
  return children;
}

// The service's parts come up on their own time; polling gently keeps the
// test from loading the machine it measures.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit) {
  return testing::Eventually(condition, limit, 100ms);
}

// Ends a process group when this test process ends, however it ends: a
// keeper process waits until the test's end of a pipe closes, which the
// kernel does when the test exits or is killed (as on a time-out), and then
// kills the group. A service left behind would hold its ports and its data
// folder.
class GroupKeeper {
 public:
  explicit GroupKeeper(pid_t group) : group_(group) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    keeper_ = ::fork();
    if (keeper_ == 0) {
      // Only the read end stays open here: a copy of any other keeper's
      // write end would keep that keeper waiting.
      ::dup2(fds[0], STDIN_FILENO);
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
      }
      ::kill(-group, SIGKILL);
      ::_exit(0);
    }
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  GroupKeeper(const GroupKeeper&) = delete;
  GroupKeeper& operator=(const GroupKeeper&) = delete;
  ~GroupKeeper() {
    ::kill(-group_, SIGKILL);
    if (write_end_ >= 0) ::close(write_end_);
    if (keeper_ > 0) ::waitpid(keeper_, nullptr, 0);
  }

 private:
  pid_t group_;
  pid_t keeper_ = -1;
  int write_end_ = -1;
};

class TelemetryServiceProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    keepers_.clear();  // kills every service's group
    for (auto& service : services_) service.Wait();
  }

  // Starts the program as the service manager would, in `data`, its
  // telemetry service listening on `address` ("127.0.0.1:0": any free port).
  platform::ChildProcess& StartService(const TempDataFolder& data, const std::string& address = "127.0.0.1:0") {
    // The line that names the port it got is an information line.
    testing::WriteFile(data.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
    platform::SpawnOptions options;
    auto environment = platform::CurrentEnvironment();
    platform::SetEnvironmentValue(environment, "BRENMOOR_SERVICE_NAME", "BrenmoorService");
    platform::SetEnvironmentValue(environment, "BRENMOOR_GRPC_ADDRESS", address);
    platform::SetEnvironmentValue(environment, "DEV_VERBOSE_CONSOLE", "");
    options.environment = environment;
    options.working_folder = data.program_data();
    // A group of its own, which the test ends as a whole.
    options.new_session = true;
    auto spawned = platform::SpawnProcess(BRENMOOR_SERVICE_PROGRAM, options);
    EXPECT_TRUE(spawned.ok()) << spawned.detail;
    if (spawned.ok()) keepers_.push_back(std::make_unique<GroupKeeper>(spawned.child.pid()));
    services_.push_back(std::move(spawned.child));
    return services_.back();
  }

  // The port the service in `data` listens on, once it does; 0 when it
  // did not within `limit`. Talks to it from then on.
  int ListeningPort(const TempDataFolder& data, std::chrono::seconds limit = 30s) {
    const auto log = data.data_folder() / "log" / "grpc_server.log";
    int port = 0;
    WaitFor(
        [&] {
          const std::string text = ReadFile(log);
          const auto at = text.find(kListeningOn);
          if (at == std::string::npos) return false;
          port = std::atoi(text.c_str() + at + std::string_view(kListeningOn).size());
          return port > 0;
        },
        limit);
    if (port > 0) {
      stub_ = brenmoor::HardwareMonitorService::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }
    return port;
  }

  std::optional<brenmoor::HealthCheckResponse> Health() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    brenmoor::HealthCheckResponse response;
    if (!stub_->HealthCheck(&context, brenmoor::HealthCheckRequest{}, &response).ok()) return std::nullopt;
    return response;
  }

  bool Serving() {
    const auto health = Health();
    return health && health->status() == brenmoor::HealthCheckResponse::SERVING;
  }

  // The sensor service started by `service`, once it runs.
  std::optional<pid_t> SensorChild(pid_t service) {
    std::optional<pid_t> found;
    WaitFor(
        [&] {
          for (pid_t child : Children(service)) {
            std::string command = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
            if (command.find("BrenmoorLHMService") != std::string::npos) found = child;
          }
          return found.has_value();
        },
        30s);
    return found;
  }

  std::unique_ptr<brenmoor::HardwareMonitorService::Stub> stub_;
  std::vector<platform::ChildProcess> services_;
  std::vector<std::unique_ptr<GroupKeeper>> keepers_;
};

// Whether a thread of `pid` has the name `name`.
bool HasThreadNamed(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string comm = ReadFile(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

TEST_F(TelemetryServiceProgramTest, StreamsThisMachineAndOutlivesTheSensorGracePeriod) {
  TempDataFolder data;
  auto& service = StartService(data);
  ASSERT_GT(ListeningPort(data), 0) << ReadFile(data.data_folder() / "log" / "grpc_server.log");
  ASSERT_TRUE(WaitFor([&] { return Serving(); }, 30s));
  const auto sensor_child = SensorChild(service.pid());
  ASSERT_TRUE(sensor_child.has_value());

  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(200);
  auto reader = stub_->StreamTelemetry(&context, request);
  brenmoor::TelemetrySnapshot snapshot;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reader->Read(&snapshot));
    EXPECT_GT(snapshot.cpu().core_usages_size(), 0);
    EXPECT_GT(snapshot.ram().total_mb(), 0u);
    EXPECT_EQ(snapshot.gpus_size(), 1);
    EXPECT_GT(snapshot.timestamp().seconds(), 0);
  }
  context.TryCancel();
  reader->Finish();

  // The sensor-service watchdog stops the service 25 s after start when the
  // sensor service is not ready, and ends at once when it is: once the
  // watchdog (started before the line below) has ended with the service
  // still running, the grace period can no longer stop it. The periods
  // themselves are the host's, shown on its fake clock.
  const auto main_log = data.data_folder() / "log" / "service_main.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(main_log).find("Service is running. Press Ctrl+C to stop.") !=
                                   std::string::npos; },
                      30s));
  ASSERT_TRUE(WaitFor([&] { return !HasThreadNamed(service.pid(), "lhm-watchdog"); }, 30s));
  EXPECT_FALSE(service.TryWait().has_value());
  EXPECT_TRUE(Serving());

  ASSERT_TRUE(service.Signal(SIGTERM));
  ASSERT_TRUE(WaitFor([&] { return service.TryWait().has_value(); }, 60s));
  EXPECT_TRUE(WaitFor([&] { return !Alive(*sensor_child); }, 10s));
  EXPECT_EQ(ReadFile(data.data_folder() / "log" / "service_main.log").find("[LHM] Not available"), std::string::npos);
}

TEST_F(TelemetryServiceProgramTest, KilledServiceTakesItsSensorServiceAlong) {
  TempDataFolder data;
  auto& service = StartService(data);
  ASSERT_GT(ListeningPort(data), 0) << ReadFile(data.data_folder() / "log" / "grpc_server.log");
  ASSERT_TRUE(WaitFor([&] { return Serving(); }, 30s));
  const auto sensor_child = SensorChild(service.pid());
  ASSERT_TRUE(sensor_child.has_value());
  ASSERT_TRUE(service.Signal(SIGKILL));
  service.Wait();
  EXPECT_TRUE(WaitFor([&] { return !Alive(*sensor_child); }, 5s));
}

TEST_F(TelemetryServiceProgramTest, SecondServiceCannotTakeThePortAndRunsOn) {
  TempDataFolder first_data;
  StartService(first_data);
  const int port = ListeningPort(first_data);
  ASSERT_GT(port, 0) << ReadFile(first_data.data_folder() / "log" / "grpc_server.log");
  ASSERT_TRUE(WaitFor([&] { return Serving(); }, 30s));
  const auto first_uptime = Health()->uptime_seconds();

  TempDataFolder second_data;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto& second = StartService(second_data, address);
  const auto log = second_data.data_folder() / "log" / "grpc_server.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Failed to start gRPC server on " + address) != std::string::npos; },
                      30s))
      << ReadFile(log);
  // Still the first service that answers, and the second goes on.
  EXPECT_GE(Health()->uptime_seconds(), first_uptime);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(second.TryWait().has_value());
}

}  // namespace
}  // namespace brenmoor::service
