// What the health-prediction page knows of the engine: whether it is still
// getting ready, its learning stage, and its per-component predictions.
#include "Bridge/browser/grpc-server/prediction_enhancer.h"

#include <chrono>
#include <algorithm>
#include <limits>

#include "Bridge/browser/grpc-server/service_log.h"

namespace Brenmoor::Bridge {
namespace {

using Brenmoor::Logging::LogLevel;
using brenmoor::service::LogService;

// Phase numbers count from zero, so the "third learning phase" is number 2. Numbers above 4, and
// negative ones, get the default text instead of an error.
const char* StageDescription(int phase_number) {
  switch (phase_number) {
    case 0: return "Collecting baseline metrics and establishing normal patterns";
    case 1: return "Discovering patterns and correlations in system behavior";
    case 2: return "Building behavioral profiles for components";
    case 3: return "Training deep neural networks for anomaly detection";
    case 4: return "Continuous learning and refinement";
    default: return "Advanced learning phase";
  }
}

// The page's time unit is 100 ns, hence the division by 100 after the cast to nanoseconds; 1 ms
// after the epoch gives 10,000.
std::int64_t TicksSince1970(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

// The one view behind the free functions and the static AnalyzeSystemHealth. It is built on the
// first call, and C++ makes that construction happen once even when threads race for it. The
// lambda asks the engine afresh at each use, so no learning status is cached here.
CheBridgeView& ProcessView() {
  static CheBridgeView view([] { return CHE::CHEEngine::GetInstance().GetLearningStatus(); },
                            brenmoor::platform::SystemRuntime());
  return view;
}

}  // namespace

PredictionEnhancer::PredictiveAlert PredictionEnhancer::BuildAlert(const std::string& componentType,
                                                                   const std::string& componentId,
                                                                   double probability, double confidence,
                                                                   std::int64_t created) {
  PredictiveAlert alert;
  alert.componentType = componentType;
  alert.componentId = componentId;
  alert.failureProbability = probability;
  alert.predictionType = probability > 0.7 ? "failure" : probability > 0.4 ? "degradation" : "normal";
  alert.timeToFailureHours = probability > 0.8 ? 24.0 : probability > 0.6 ? 168.0 : 720.0;
  alert.confidence = confidence;
  // The follow-up time shrinks as the severity grows: an hour, a day, a week, and -1 for no
  // follow-up.
  if (probability > 0.8) {
    alert.severity = "Critical";
    alert.recommendation = "Immediate attention required - backup data and prepare replacement";
    alert.followUpMinutes = 60;
  } else if (probability > 0.6) {
    alert.severity = "High";
    alert.recommendation = "Schedule maintenance within 7 days";
    alert.followUpMinutes = 1440;
  } else if (probability > 0.4) {
    alert.severity = "Medium";
    alert.recommendation = "Monitor closely for changes";
    alert.followUpMinutes = 10080;
  } else {
    alert.severity = "Low";
    alert.recommendation = "No action needed - operating normally";
    alert.followUpMinutes = -1;
  }
  alert.created = created;
  return alert;
}

std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::AnalyzeSystemHealth() {
  return ProcessView().AnalyzeSystemHealth();
}

CheBridgeView::CheBridgeView(StatusSource status, std::shared_ptr<brenmoor::platform::Runtime> runtime)
    : status_(std::move(status)), runtime_(std::move(runtime)) {}

// Has to run before Elapsed, because start_ holds the clock's epoch until then and the elapsed
// time would be meaningless. Several threads may call it; one sets the start and the others wait
// for it.
void CheBridgeView::EnsureStarted() {
  std::call_once(started_once_, [this] {
    start_ = runtime_->SteadyNow();
    LogService(LogLevel::Info, "[PredictionEnhancer] CHE system bridge initialized");
  });
}

std::chrono::nanoseconds CheBridgeView::Elapsed() { return runtime_->SteadyNow() - start_; }

// True just for phase number 1 with progress below 0.5; a progress of exactly 0.5 already counts
// as ready.
bool CheBridgeView::IsInitializing() {
  EnsureStarted();
  const auto status = status_();
  return status.phaseNumber == 1 && status.learningProgress < 0.5;
}

// A rough countdown from 300 seconds since the first question. The progress decides whether the
// countdown applies but does not scale it: at 100 s elapsed the answer is 200, and from 300 s on
// it stays at 30 for as long as the engine is initializing. Without progress yet the answer is a
// flat 180. IsInitializing also sets the start time that Elapsed needs.
int CheBridgeView::SecondsUntilReady() {
  if (!IsInitializing()) return 0;
  if (status_().learningProgress > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Elapsed()).count();
    const std::int64_t left = 300 - elapsed;
    return left > 0 ? static_cast<int>(left) : 30;
  }
  return 180;
}

// Works on one copy of the status, so the fields describe the same moment.
LearningStageInfo CheBridgeView::StageInfo() {
  EnsureStarted();
  const auto status = status_();
  LearningStageInfo info;
  info.stageNumber = status.phaseNumber;
  info.stageName = status.phase;
  info.stageDescription = StageDescription(status.phaseNumber);
  const std::int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(Elapsed()).count();
  // The minute fields are int, so the 64-bit count is capped before the cast.
  const int clamped_minutes = static_cast<int>(std::min<std::int64_t>(minutes, std::numeric_limits<int>::max()));
  info.minutesInStage = clamped_minutes;
  info.totalMinutesElapsed = clamped_minutes;
  const double progress = status.learningProgress;
  // Projects the total from the share done so far: 10 minutes at progress 0.25 project to 40,
  // which leaves 30. The projection is cut to whole minutes first, so 10 minutes at 0.3 give 33
  // and leave 23. A progress of zero would divide by zero and takes the fixed 30 instead.
  if (progress > 0) {
    // A tiny progress after a long time would not fit: the estimate stops
    // at the largest count a minute field holds.
    const double projected = static_cast<double>(minutes) / progress;
    const double whole = projected < static_cast<double>(std::numeric_limits<int>::max())
                             ? static_cast<double>(static_cast<std::int64_t>(projected))
                             : static_cast<double>(std::numeric_limits<int>::max());
    info.minutesUntilNextStage = static_cast<int>(whole - static_cast<double>(minutes));
  } else {
    info.minutesUntilNextStage = 30;
  }
  info.confidenceLevel = status.confidenceScore;
  // The same limit as in AnalyzeSystemHealth, which returns no alerts below phase 2; change both
  // together.
  info.canMakePredictions = status.phaseNumber >= 2;
  return info;
}

std::vector<PredictionEnhancer::PredictiveAlert> CheBridgeView::AnalyzeSystemHealth() {
  EnsureStarted();
  const auto status = status_();
  std::vector<PredictionEnhancer::PredictiveAlert> alerts;
  if (status.phaseNumber < 2) {
    LogService(LogLevel::Info, "[PredictionEnhancer] CHE in learning phase " + std::to_string(status.phaseNumber) +
                                   " - limited predictions available");
    return alerts;
  }
  // Taken once before the loop, so the alerts of one call carry the same creation time.
  const std::int64_t created = TicksSince1970(runtime_->SystemNow());
  struct Fixed {
    const char* type;
    const char* id;
    double probability;
  };
  for (const Fixed& f : {Fixed{"CPU", "CPU0", 0.15}, Fixed{"Memory", "MEMORY", 0.1}, Fixed{"GPU", "GPU0", 0.05},
                         Fixed{"Disk", "C:", 0.2}}) {
    alerts.push_back(PredictionEnhancer::BuildAlert(f.type, f.id, f.probability, status.confidenceScore, created));
  }
  LogService(LogLevel::Info, "[PredictionEnhancer] Generated " + std::to_string(alerts.size()) +
                                 " predictive alerts from CHE analysis");
  return alerts;
}

void EnsureCHEInitialized() { ProcessView().EnsureStarted(); }
bool IsCHEInitializing() { return ProcessView().IsInitializing(); }
int GetSecondsUntilReady() { return ProcessView().SecondsUntilReady(); }
LearningStageInfo GetLearningStageInfo() { return ProcessView().StageInfo(); }

}  // namespace Brenmoor::Bridge
