#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Bridge {

// The learning stage as the health-prediction page shows it.
struct LearningStageInfo {
  int stageNumber = 0;
  std::string stageName;
  std::string stageDescription;
  int minutesInStage = 0;
  int minutesUntilNextStage = 0;
  int totalMinutesElapsed = 0;
  double confidenceLevel = 0.0;
  bool canMakePredictions = false;
};

class PredictionEnhancer {
 public:
  struct PredictiveAlert {
    std::string componentType;
    std::string componentId;
    std::string predictionType;  // "failure", "degradation", "normal"
    double failureProbability = 0.0;
    double timeToFailureHours = 0.0;
    double confidence = 0.0;
    std::string severity;  // "Critical", "High", "Medium", "Low"
    std::string recommendation;
    std::int64_t followUpMinutes = -1;  // -1: none
    std::string modelTag = "CHE-1.0";
    std::int64_t created = 0;  // 100-ns ticks since 1970
    std::vector<std::string> evidence;
  };

  // The per-component predictions of the process-wide engine; none before
  // its third learning phase.
  static std::vector<PredictiveAlert> AnalyzeSystemHealth();

  // One prediction from its probability (0..1); every band is strict.
  static PredictiveAlert BuildAlert(const std::string& componentType, const std::string& componentId,
                                    double probability, double confidence, std::int64_t created);
};

// What the page asks of the engine, measured from the first question asked
// (the times count from the first health-page request, not from the start
// of the service). The process-wide functions below use one over the
// process-wide engine; tests build their own over a status source and a
// fake clock.
class CheBridgeView {
 public:
  using StatusSource = std::function<CHE::CHEEngine::LearningStatus()>;
  CheBridgeView(StatusSource status, std::shared_ptr<brenmoor::platform::Runtime> runtime);

  void EnsureStarted();
  bool IsInitializing();
  int SecondsUntilReady();
  LearningStageInfo StageInfo();
  std::vector<PredictionEnhancer::PredictiveAlert> AnalyzeSystemHealth();

 private:
  // Time since the first question.
  std::chrono::nanoseconds Elapsed();

  StatusSource status_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  std::once_flag started_once_;
  brenmoor::platform::SteadyTime start_{};
};

void EnsureCHEInitialized();
bool IsCHEInitializing();
int GetSecondsUntilReady();
LearningStageInfo GetLearningStageInfo();

}  // namespace Brenmoor::Bridge
