#include "Core/che/che_state_detector.h"

#include <gtest/gtest.h>

#include <memory>

#include "Platform/runtime/fake_runtime.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;
using namespace std::chrono_literals;

StateMetrics Metrics(double cpu, double gpu, double memory, double disk, double download = 0.0) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.gpu_usage = gpu;
  m.memory_usage = memory;
  m.disk_io = disk;
  m.network_download = download;
  return m;
}

class StateDetectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  SystemStateDetector detector{runtime};
};

TEST_F(StateDetectorTest, IdleSampleWinsButTheStateWaitsThreeSeconds) {
  double confidence = -1;
  EXPECT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::UNKNOWN);
  EXPECT_DOUBLE_EQ(confidence, 0.8);
  EXPECT_DOUBLE_EQ(detector.GetConfidence(), 0.8);

  runtime->Advance(2999ms);
  EXPECT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::UNKNOWN);
  runtime->Advance(1ms);
  EXPECT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::IDLE);
  EXPECT_EQ(detector.GetCurrentState(), SystemState::IDLE);
}

// One sample each, 3 s after construction, on a fresh detector: which state
// wins, and with what confidence.
TEST(StateDetectorTableTest, EdgeCases) {
  struct Case {
    const char* name;
    StateMetrics metrics;
    SystemState expected;
    double confidence;
  };
  StateMetrics named_chrome = Metrics(20, 5, 40, 10);
  named_chrome.process_names = {"CHROME.EXE"};
  StateMetrics longer_name = Metrics(20, 5, 40, 10);
  longer_name.other_process_names = {"my-chrome.exe-helper"};
  const Case cases[] = {
      // 0.15 (stable) + 0.2 + 0.15 for IDLE is exactly 0.5, not above it:
      // only mining is a candidate.
      {"mining", Metrics(95, 95, 40, 5), SystemState::CRYPTO_MINING, 0.4 * 0.5 + 0.6 * 1.0},
      // Without program names a state with patterns tops out at 0.6.
      {"working without names", Metrics(20, 5, 40, 10), SystemState::WORKING, 0.6},
      {"working, name in other case", named_chrome, SystemState::WORKING, 0.4 * (1.0 / 7) + 0.6},
      {"working, name contains pattern", longer_name, SystemState::WORKING, 0.4 * (1.0 / 7) + 0.6},
      // Nothing scores: the state stays, the confidence becomes 0.
      {"no candidate", Metrics(50, 50, 40, 600), SystemState::UNKNOWN, 0.0},
      // Gaming: gpu 0.4 + cpu 0.25 + stable 0.1; confidence three ranges of four.
      {"gaming below confidence", Metrics(75, 80, 40, 5), SystemState::UNKNOWN, 0.4 * 0 + 0.6 * 0.75},
  };
  for (const auto& c : cases) {
    auto runtime = std::make_shared<FakeRuntime>();
    SystemStateDetector detector(runtime);
    runtime->Advance(3s);
    double confidence = -1;
    EXPECT_EQ(detector.DetectState(c.metrics, &confidence), c.expected) << c.name;
    EXPECT_NEAR(confidence, c.confidence, 1e-9) << c.name;
  }
}

TEST_F(StateDetectorTest, EqualScoresGoToTheEarlierStateAndNoCandidateKeepsTheState) {
  runtime->Advance(3s);
  double confidence = 0;
  ASSERT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::IDLE);
  runtime->Advance(10s);
  // Far outside every profile: the state stays IDLE and the confidence drops to 0.
  EXPECT_EQ(detector.DetectState(Metrics(50, 50, 40, 600), &confidence), SystemState::IDLE);
  EXPECT_DOUBLE_EQ(detector.GetConfidence(), 0.0);
}

TEST_F(StateDetectorTest, ChangesAreAtLeastThreeSecondsApart) {
  runtime->Advance(3s);
  double confidence = 0;
  ASSERT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::IDLE);
  // Mining needs a steady CPU history; the IDLE samples make it vary, so
  // fill the history with mining samples while the clock stands still.
  for (int i = 0; i < 60; ++i) detector.DetectState(Metrics(96, 96, 40, 5), &confidence);
  EXPECT_EQ(detector.GetCurrentState(), SystemState::IDLE);
  runtime->Advance(3s);
  EXPECT_EQ(detector.DetectState(Metrics(96, 96, 40, 5), &confidence), SystemState::CRYPTO_MINING);
}

TEST_F(StateDetectorTest, HistoryKeepsTheLatestSixtySamples) {
  double confidence = 0;
  // One wild CPU value, then 60 quiet ones: the 61st call drops it and the
  // variance (and so IDLE's stability) no longer sees it.
  detector.DetectState(Metrics(100, 0, 40, 0), &confidence);
  for (int i = 0; i < 59; ++i) detector.DetectState(Metrics(1, 0, 40, 0), &confidence);
  EXPECT_LT(confidence, 0.8);  // variance above IDLE's limit
  detector.DetectState(Metrics(1, 0, 40, 0), &confidence);
  EXPECT_DOUBLE_EQ(confidence, 0.8);
}

}  // namespace
}  // namespace Brenmoor::CHE
