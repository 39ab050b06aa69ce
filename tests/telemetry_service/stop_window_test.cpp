// The stop takes the telemetry service down, and the hardware monitor with
// it, before the health engine: an alert raised in between captures the
// busiest programs through the database facade, which then must not reach
// the monitor that has gone. Built and run under AddressSanitizer too, which
// turns a use of the freed monitor into a failure.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Bridge/browser/grpc-server/fake_inventory_database.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "tests/support/temp_folder.h"
#include "tests/telemetry_service/fixture_machine.h"

namespace brenmoor::service {
namespace {

using Brenmoor::Database::DbOperationsHandler;

class StopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database().Initialize((folder_.path() / "brenmoor.db").string()).success);
    ASSERT_TRUE(Brenmoor::Database::DatabaseSchema::CreateAllTables());
    machine_.AddProcess(4242, "/opt/tools/busy", 409600);
  }
  void TearDown() override { database().Shutdown(); }

  static DbOperationsHandler& database() { return DbOperationsHandler::GetInstance(); }

  // The telemetry service over the real hardware monitor, started: it has
  // handed its monitor to the facade.
  std::unique_ptr<HardwareMonitorServiceImpl> StartService() {
    TelemetryServiceOptions options;
    options.runtime = machine_.runtime;
    options.database = std::make_shared<FakeInventoryDatabase>();
    options.read_config = [] { return Brenmoor::ConfigSnapshot{}; };
    options.read_os_version = [] { return OsVersion{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x64"}; };
    auto service = std::make_unique<HardwareMonitorServiceImpl>(
        [this] { return std::make_unique<MachineHardwareSource>(machine_.Sources()); }, std::move(options));
    EXPECT_TRUE(service->Initialize());
    return service;
  }

  brenmoor::testing::TempFolder folder_;
  testing::FixtureMachine machine_;
};

TEST_F(StopWindowTest, AlertAfterTheServiceHasGoneFindsNoMonitor) {
  auto service = StartService();
  const auto running = database().CaptureProcessesForAlert("alert-1");
  ASSERT_TRUE(running.success) << running.error;
  EXPECT_GT(running.rows_affected, 0);

  service.reset();  // as the stop does, long before the engine stops
  const auto after = database().CaptureProcessesForAlert("alert-2");
  EXPECT_FALSE(after.success);
  EXPECT_EQ(after.error, "Hardware monitor not available");
}

// Alerts raised without pause while the service goes: each one either reads
// the whole monitor or finds none.
TEST_F(StopWindowTest, AlertsInFlightWhileTheServiceGoes) {
  auto service = StartService();
  std::atomic<bool> stopped{false};
  std::atomic<int> captures{0};
  std::thread alarms([&] {
    while (!stopped.load()) {
      database().CaptureProcessesForAlert("alert-" + std::to_string(captures.fetch_add(1)));
    }
  });
  while (captures.load() < 3) std::this_thread::yield();
  service.reset();
  stopped.store(true);
  alarms.join();
  EXPECT_EQ(database().CaptureProcessesForAlert("alert-last").error, "Hardware monitor not available");
}

}  // namespace
}  // namespace brenmoor::service
