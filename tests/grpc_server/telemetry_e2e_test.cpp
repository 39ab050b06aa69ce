// Runs the real service program as the service, in a temporary data folder,
// and talks to it as the desktop host does, on 127.0.0.1:50051.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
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

constexpr const char* kAddress = "127.0.0.1:50051";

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

class TelemetryServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = brenmoor::HardwareMonitorService::NewStub(grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    for (auto& service : services_) {
      service.Signal(SIGKILL);
      service.Wait();
    }
  }

  // Starts the program as the service manager would, in `data`.
  platform::ChildProcess& StartService(const TempDataFolder& data) {
    platform::SpawnOptions options;
    auto environment = platform::CurrentEnvironment();
    platform::SetEnvironmentValue(environment, "BRENMOOR_SERVICE_NAME", "BrenmoorService");
    platform::SetEnvironmentValue(environment, "DEV_VERBOSE_CONSOLE", "");
    options.environment = environment;
    options.working_folder = data.program_data();
    auto spawned = platform::SpawnProcess(BRENMOOR_SERVICE_PROGRAM, options);
    EXPECT_TRUE(spawned.ok()) << spawned.detail;
    services_.push_back(std::move(spawned.child));
    return services_.back();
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
};

TEST_F(TelemetryServiceProgramTest, StreamsThisMachineAndOutlivesTheSensorGracePeriod) {
  TempDataFolder data;
  auto& service = StartService(data);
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

  // The sensor-service watchdog gives up 25 s after start when the sensor
  // service is not ready; a ready one keeps the service running.
  ASSERT_TRUE(WaitFor([&] { return Health() && Health()->uptime_seconds() >= 28; }, 40s));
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
  ASSERT_TRUE(WaitFor([&] { return Serving(); }, 30s));
  const auto first_uptime = Health()->uptime_seconds();

  TempDataFolder second_data;
  auto& second = StartService(second_data);
  const auto log = second_data.data_folder() / "log" / "grpc_server.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Failed to start gRPC server on 0.0.0.0:50051") != std::string::npos; },
                      30s))
      << ReadFile(log);
  // Still the first service that answers, and the second goes on.
  EXPECT_GE(Health()->uptime_seconds(), first_uptime);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(second.TryWait().has_value());
}

}  // namespace
}  // namespace brenmoor::service
