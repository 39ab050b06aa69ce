#include "Core/che/che_state_detector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// The three seconds between changes are counted on the steady clock: the
// wall clock set back an hour, or on by a day, changes nothing.
TEST_F(StateDetectorTest, ClockJumpsNeitherHoldNorHurryAChange) {
  for (const auto jump : {std::chrono::duration_cast<std::chrono::seconds>(-1h),
                          std::chrono::duration_cast<std::chrono::seconds>(24h)}) {
    auto clock = std::make_shared<FakeRuntime>();
    SystemStateDetector states{clock};
    clock->Advance(3s);
    ASSERT_EQ(states.DetectState(Metrics(1, 0, 40, 0), nullptr), SystemState::IDLE) << jump.count();

    clock->SetSystemNow(clock->SystemNow() + jump);
    clock->Advance(2s);
    EXPECT_EQ(states.DetectState(Metrics(100, 0, 40, 0), nullptr), SystemState::IDLE) << jump.count();
    clock->Advance(1s);
    EXPECT_EQ(states.DetectState(Metrics(100, 0, 40, 0), nullptr), SystemState::WORKING) << jump.count();
  }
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
      {"working, name in other case", named_chrome, SystemState::WORKING, 0.4 * (1.0 / 8) + 0.6},
      // A pattern is a whole program name, not a part of one.
      {"working, name contains pattern", longer_name, SystemState::WORKING, 0.6},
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

TEST_F(StateDetectorTest, NoCandidateKeepsTheStateButABusyCpuLeavesIdleForWorking) {
  runtime->Advance(3s);
  double confidence = 0;
  ASSERT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::IDLE);
  runtime->Advance(10s);
  // Far outside every profile with the CPU at 50 %: no candidate, the
  // confidence drops to 0, and a machine at 50 % is not idle.
  EXPECT_EQ(detector.DetectState(Metrics(50, 50, 40, 600), &confidence), SystemState::WORKING);
  EXPECT_DOUBLE_EQ(detector.GetConfidence(), 0.0);
  // From any other state no candidate keeps the state.
  runtime->Advance(10s);
  EXPECT_EQ(detector.DetectState(Metrics(50, 50, 40, 600), &confidence), SystemState::WORKING);
}

// An unknown program keeping every core busy on a machine without a GPU:
// GPU, disk and memory are as quiet as idle (0.7 for IDLE once), but the CPU
// is far outside the idle range.
TEST_F(StateDetectorTest, FullLoadWithoutAnyOtherSignIsNotIdle) {
  runtime->Advance(3s);
  double confidence = 0;
  ASSERT_EQ(detector.DetectState(Metrics(1, 0, 40, 0), &confidence), SystemState::IDLE);
  runtime->Advance(3s);  // changes stay three seconds apart
  for (int second = 0; second < 60; ++second) {
    runtime->Advance(1s);
    EXPECT_NE(detector.DetectState(Metrics(100, 0, 40, 0), &confidence), SystemState::IDLE) << second;
  }
  EXPECT_EQ(detector.GetCurrentState(), SystemState::WORKING);
  // Once the load is gone the machine is idle again.
  for (int second = 0; second < 60; ++second) {
    runtime->Advance(1s);
    detector.DetectState(Metrics(1, 0, 40, 0), &confidence);
  }
  EXPECT_EQ(detector.GetCurrentState(), SystemState::IDLE);
}

TEST(StateDetectorNamesTest, ProgramNamesMatchPatternsWithoutTheirExeSuffix) {
  auto runtime = std::make_shared<FakeRuntime>();
  SystemStateDetector detector(runtime);
  runtime->Advance(3s);
  // CPU 92, no GPU, disk 10: compiling scores cpu 0.35 + gpu 0.1 = 0.45
  // without a compiler among the programs, 0.8 with one.
  StateMetrics building = Metrics(92, 0, 40, 10);
  building.process_names = {"bash", "make", "cc1plus"};
  double confidence = 0;
  EXPECT_EQ(detector.DetectState(building, &confidence), SystemState::COMPILING);
  // Two names of three match ("make" and "cc1plus") of the list's nine
  // patterns: P = 2/9; cpu, gpu and stable hold, the disk range does not.
  EXPECT_NEAR(confidence, 0.4 * (2.0 / 9) + 0.6 * 0.75, 1e-12);
}

// A pattern names a whole program: "cl" is the compiler, and dhclient, clamd
// or cloudflared beside a busy unknown program make no compile. This
// platform's own compilers, browsers and players count.
TEST(StateDetectorNamesTest, PatternsMatchWholeProgramNamesOfThisPlatform) {
  struct Case {
    std::vector<std::string> names;
    bool compiling;
  };
  // Two programs of the compiling list are what it takes at this load.
  const std::vector<Case> cases = {
      {{"spinloop", "dhclient", "clamd", "cloudflared"}, false},
      {{"spinloop", "cc1plus-helper", "makefile"}, false},
      {{"make", "cc1plus"}, true},
      {{"cargo", "rustc"}, true},
      {{"ninja", "CLANG"}, true},
      {{"make", "cc1.exe"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back());
    auto runtime = std::make_shared<FakeRuntime>();
    SystemStateDetector detector(runtime);
    runtime->Advance(3s);
    // CPU 95, no GPU, disk 10: compiling scores 0.45 without a compiler
    // among the programs and 0.8 with one; two of the nine give the
    // confidence 0.4 * 2 / 9 + 0.45 = 0.54, which moves the state.
    StateMetrics busy = Metrics(95, 0, 40, 10);
    busy.process_names = c.names;
    double confidence = 0;
    EXPECT_EQ(detector.DetectState(busy, &confidence) == SystemState::COMPILING, c.compiling);
  }
}

}  // namespace
}  // namespace Brenmoor::CHE
