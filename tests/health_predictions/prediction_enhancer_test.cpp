// The engine as the health-prediction page sees it: readiness, learning
// stage and predictions, with the time counted from the first question.
#include "Bridge/browser/grpc-server/prediction_enhancer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/runtime/fake_runtime.h"

namespace Brenmoor::Bridge {
namespace {

using namespace std::chrono_literals;
using Status = CHE::CHEEngine::LearningStatus;

// Checks a view that turns the engine's status into readiness, learning stage and alerts. The view
// asks a callback for the status, so a test changes what it sees by rewriting status_ through
// SetPhase, without building a new view. Time comes from a fake clock: EnsureStarted marks the
// first question, and Advance then decides how much time has passed since. The last test needs
// neither, because it passes probabilities straight to the static alert builder.
class CheBridgeViewTest : public ::testing::Test {
 protected:
  // The lambda reads status_ at the time of the call. runtime_ and status_ are declared before
  // view_, so both exist when the view is built from them.
  CheBridgeViewTest() : runtime_(std::make_shared<brenmoor::platform::FakeRuntime>()), view_([this] { return status_; }, runtime_) {}

  void SetPhase(int number, double progress, double confidence = 0.5) {
    status_.phaseNumber = number;
    status_.phase = "Phase " + std::to_string(number);
    status_.learningProgress = progress;
    status_.confidenceScore = confidence;
  }

  std::shared_ptr<brenmoor::platform::FakeRuntime> runtime_;
  Status status_;
  CheBridgeView view_;
};

TEST_F(CheBridgeViewTest, ReadinessFollowsPhaseProgressAndTimeSinceTheFirstQuestion) {
  struct Case {
    int phase;
    double progress;
    std::chrono::seconds after_first_question;
    bool initializing;
    int seconds_until_ready;
  };
  // In phase 1 at progress 0.3, 100 s leave 200 (300 - 100), while 400 s would go below zero and
  // give 30 instead. Without progress the answer is 180. At progress 0.5 the phase counts as
  // ready.
  const std::vector<Case> cases = {
      {0, 0.9, 0s, false, 0},   {1, 0.3, 100s, true, 200}, {1, 0.3, 400s, true, 30},
      {1, 0.0, 10s, true, 180}, {1, 0.5, 0s, false, 0},    {2, 0.1, 0s, false, 0},
  };
  for (const auto& c : cases) {
    auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
    Status status;
    status.phaseNumber = c.phase;
    status.learningProgress = c.progress;
    // A new clock and view per case, since a view keeps the moment of its first question.
    CheBridgeView view([&] { return status; }, runtime);
    view.EnsureStarted();
    runtime->Advance(c.after_first_question);
    EXPECT_EQ(view.IsInitializing(), c.initializing) << c.phase << "/" << c.progress;
    EXPECT_EQ(view.SecondsUntilReady(), c.seconds_until_ready) << c.phase << "/" << c.progress;
  }
}

TEST_F(CheBridgeViewTest, StageInfoCountsMinutesFromTheFirstQuestion) {
  SetPhase(0, 0.25, 0.4);
  view_.EnsureStarted();
  runtime_->Advance(10min + 30s);
  LearningStageInfo info = view_.StageInfo();
  EXPECT_EQ(info.stageNumber, 0);
  EXPECT_EQ(info.stageDescription, "Collecting baseline metrics and establishing normal patterns");
  // The half minute is dropped: 10 min 30 s count as 10.
  EXPECT_EQ(info.minutesInStage, 10);
  EXPECT_EQ(info.totalMinutesElapsed, 10);
  // A quarter of the stage in 10 minutes makes 10 / 0.25 = 40 for the whole.
  EXPECT_EQ(info.minutesUntilNextStage, 30);  // 40 - 10
  EXPECT_DOUBLE_EQ(info.confidenceLevel, 0.4);
  EXPECT_FALSE(info.canMakePredictions);

  // Progress 0 gives nothing to divide by, so the 30 expected below is a fixed answer and not an
  // estimate.
  SetPhase(3, 0.0);
  info = view_.StageInfo();
  EXPECT_EQ(info.minutesUntilNextStage, 30);
  EXPECT_EQ(info.stageDescription, "Training deep neural networks for anomaly detection");
  EXPECT_TRUE(info.canMakePredictions);
}

TEST_F(CheBridgeViewTest, TinyProgressAfterALongTimeDoesNotOverflowTheEstimate) {
  // A year is 525,600 minutes; divided by 1e-12 that is about 5e17, far beyond a 32-bit integer.
  SetPhase(1, 1e-12);
  view_.EnsureStarted();
  runtime_->Advance(std::chrono::hours(24 * 365));
  const LearningStageInfo info = view_.StageInfo();
  EXPECT_GT(info.minutesUntilNextStage, 0);
}

TEST_F(CheBridgeViewTest, PredictionsOnlyFromTheThirdPhase) {
  // High progress does not help: the phase number decides, and counting from 0 makes number 2 the
  // third phase.
  SetPhase(1, 0.9);
  EXPECT_TRUE(view_.AnalyzeSystemHealth().empty());
  SetPhase(2, 0.1, 0.66);
  const auto alerts = view_.AnalyzeSystemHealth();
  // Must be an ASSERT, as the loop indexes types, which has four entries, by the alert's position.
  ASSERT_EQ(alerts.size(), 4u);
  const std::vector<std::string> types = {"CPU", "Memory", "GPU", "Disk"};
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i].componentType, types[i]);
    EXPECT_EQ(alerts[i].severity, "Low");
    EXPECT_EQ(alerts[i].predictionType, "normal");
    EXPECT_EQ(alerts[i].timeToFailureHours, 720);
    EXPECT_EQ(alerts[i].modelTag, "CHE-1.0");
    EXPECT_DOUBLE_EQ(alerts[i].confidence, 0.66);
  }
}

TEST(PredictiveAlertTest, ProbabilityBandsAreStrict) {
  struct Case {
    double probability;
    const char* type;
    double hours;
    const char* severity;
    std::int64_t follow_up;
  };
  // A value on a limit belongs to the band below: 0.85 is Critical but 0.8 is High, and 0.45 is
  // Medium but 0.4 is Low. Type and severity change at different limits, so 0.8 and 0.65 share
  // High but differ in type.
  const std::vector<Case> cases = {
      {0.85, "failure", 24, "Critical", 60},      {0.8, "failure", 168, "High", 1440},
      {0.65, "degradation", 168, "High", 1440},   {0.45, "degradation", 720, "Medium", 10080},
      {0.4, "normal", 720, "Low", -1},
  };
  for (const auto& c : cases) {
    const auto alert = PredictionEnhancer::BuildAlert("CPU", "CPU0", c.probability, 0.5, 0);
    EXPECT_EQ(alert.predictionType, c.type) << c.probability;
    EXPECT_EQ(alert.timeToFailureHours, c.hours) << c.probability;
    EXPECT_EQ(alert.severity, c.severity) << c.probability;
    EXPECT_EQ(alert.followUpMinutes, c.follow_up) << c.probability;
  }
}

}  // namespace
}  // namespace Brenmoor::Bridge
