#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Platform/sensor_pipe/sensor_pipe.h"
#include "tests/support/temp_folder.h"
#include "tools/hardware-report/sensor_service_probe.h"

namespace brenmoor::hardware_report {
namespace {

using namespace std::chrono_literals;
using platform::PipeError;
using platform::SensorPipeServer;

TEST(HardwareReportProbeTest, ASensorServiceThatListensIsFoundAndNotDisturbed) {
  testing::TempFolder run;
  const auto path = run.path() / "pipe" / "BrenmoorLHMService";
  EXPECT_EQ(ProbeSensorPipe(path), SensorPipeState::NotServed);

  auto server = SensorPipeServer::Listen(path);
  ASSERT_NE(server, nullptr);
  // The service's own client holds the sensor service, as it does while the
  // service runs; the probe waits in the queue behind it.
  auto owner = platform::OpenSensorPipe(path);
  ASSERT_NE(owner, nullptr);
  auto owner_end = server->Accept(1s);
  ASSERT_NE(owner_end, nullptr);
  EXPECT_EQ(ProbeSensorPipe(path), SensorPipeState::Served);

  // The probe sent nothing: neither a stop request nor a batch request.
  auto probe_end = server->Accept(1s);
  ASSERT_NE(probe_end, nullptr);
  std::string message;
  EXPECT_EQ(probe_end->Receive(message, 256, 1s), PipeError::Broken);
  EXPECT_TRUE(message.empty());

  // The owner's connection still works.
  ASSERT_EQ(owner->Send("BATCH:ALL\n", 1s), PipeError::None);
  ASSERT_EQ(owner_end->Receive(message, 256, 1s), PipeError::None);
  EXPECT_EQ(message, "BATCH:ALL\n");

  server.reset();
  EXPECT_EQ(ProbeSensorPipe(path), SensorPipeState::NotServed);
}

TEST(HardwareReportProbeTest, FirstLineSaysWhatIsTrue) {
  struct Case {
    SensorServiceUse use;
    bool ready;
    std::string line;
  };
  const Case cases[] = {
      // Running and busy with the service: it is running, not "not available".
      {SensorServiceUse::InUseElsewhere, false,
       "sensor service: running, started by another program (readings below without it)"},
      // Not running: the report's own instance is no running sensor service.
      {SensorServiceUse::StartedHere, true, "sensor service: not running; started one for this report: ready"},
      {SensorServiceUse::StartedHere, false, "sensor service: not running; could not start one for this report"},
      {SensorServiceUse::NotFound, false, "sensor service: not running (program not found beside this command)"},
  };
  for (const auto& c : cases) {
    hardware::LHMStatus status;
    status.ready = c.ready;
    EXPECT_EQ(SensorServiceLine(c.use, status), c.line);
  }
}

}  // namespace
}  // namespace brenmoor::hardware_report
