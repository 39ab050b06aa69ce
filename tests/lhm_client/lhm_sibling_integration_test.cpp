#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "LHMService/integration/lhm_service_loader.h"
#include "Platform/process/process.h"
#include "Platform/process/process_identity.h"
#include "Platform/sensor_pipe/sensor_pipe.h"
#include "tests/lhm_client/lhm_client_pipe_test.h"
#include "tests/lhm_client/lhm_client_test_support.h"
#include "tests/support/temp_folder.h"

// The client with the real sibling sensor service of this build, reading
// this machine.

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WaitForFile;
using brenmoor::testing::WaitForProcessGone;

const fs::path kSiblingFolder = fs::path(BRENMOOR_LHM_SERVICE_PROGRAM).parent_path();

std::size_t ReadingCount(const AllSensorData& data) {
  return data.cpu_sensors.size() + data.gpu_sensors.size() + data.memory_sensors.size() +
         data.storage_sensors.size() + data.motherboard_sensors.size() + data.battery_sensors.size();
}

// Asks until the sibling reports processor and memory readings (every Linux
// machine has load and memory figures; a section may still be initializing
// at first); bounded.
AllSensorData ReadUntilReported(const LHMServiceWrapper& client) {
  AllSensorData data;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    data = client.GetAllSensors();
    if (!data.cpu_sensors.empty() && !data.memory_sensors.empty()) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return data;
}

class RealSiblingTest : public ::testing::Test {
 protected:
  LHMServiceOptions Options() const {
    LHMServiceOptions options;
    options.executable_folder = kSiblingFolder;
    options.working_folder = working_folder_.path();  // empty: the search must find the build's program
    return options;
  }

  TempDataFolder data_;  // its own run folder, so its own pipe
  TempFolder working_folder_;
};

TEST_F(RealSiblingTest, StartsReadsAndStopsTheSibling) {
  LHMServiceWrapper client(Options());
  ASSERT_TRUE(client.Initialize());
  const pid_t sibling = client.sibling_pid();
  ASSERT_NE(sibling, 0);
  EXPECT_EQ(TrackedLHMProcessIds(), std::vector<pid_t>{sibling});

  const AllSensorData data = ReadUntilReported(client);
  ASSERT_FALSE(data.cpu_sensors.empty());
  ASSERT_FALSE(data.memory_sensors.empty());
  for (const auto& reading : data.memory_sensors) {
    EXPECT_FALSE(reading.name.empty());
    EXPECT_FALSE(reading.type.empty());
    EXPECT_FALSE(reading.hardware.empty());
  }
  EXPECT_EQ(ReadingCount(data), ReadingCount(AllSensorData{client.GetCpuSensors(), client.GetGpuSensors(),
                                                           client.GetMemorySensors(), client.GetStorageSensors(),
                                                           client.GetMotherboardSensors(), data.battery_sensors}));

  client.Shutdown();
  EXPECT_EQ(client.sibling_pid(), 0);
  EXPECT_TRUE(TrackedLHMProcessIds().empty());
  // Reaped by the client, so no trace of it is left, not even a zombie.
  EXPECT_FALSE(platform::IdentifyProcess(sibling).has_value());
  EXPECT_TRUE(client.GetAllSensors().memory_sensors.empty());
}

TEST_F(RealSiblingTest, StaleInstanceFromAnEarlierRunIsStoppedFirst) {
  LHMServiceWrapper client(Options());
  ExpectStaleInstanceStoppedFirst(BRENMOOR_LHM_SERVICE_PROGRAM, client);
  if (::testing::Test::HasFatalFailure()) return;

  // The new sibling serves the pipe.
  EXPECT_FALSE(ReadUntilReported(client).memory_sensors.empty());
  const pid_t sibling = client.sibling_pid();
  client.Shutdown();
  EXPECT_FALSE(platform::IdentifyProcess(sibling).has_value());
}

TEST_F(RealSiblingTest, KilledOwnerTakesTheSiblingAlong) {
  ExpectSiblingEndsWithKilledOwner(kSiblingFolder);
}

}  // namespace
}  // namespace brenmoor::hardware
