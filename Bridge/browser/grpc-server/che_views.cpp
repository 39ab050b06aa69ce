// The health engine's JSON views for the browser, written by hand: every
// text is escaped and every number that is not finite is written as 0, so
// the browser always gets valid JSON.

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

#include "Bridge/browser/grpc-server/che_views.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/http-server/che_analysis_json.h"
#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/feedback_learning.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {

namespace {

using Brenmoor::CHE::CHEEngine;

// One JSON object or array under construction, with the stream's default
// number notation.
class JsonWriter {
 public:
  // The comma, if one is due, belongs to the enclosing container and goes out before the bracket.
  // Setting first_ afterwards lets the first member inside follow without one.
  JsonWriter& Open(char bracket) {
    Separate();
    out_ << bracket;
    first_ = true;
    return *this;
  }
  // Clearing first_ is right for an empty container too: the enclosing one now holds at least this
  // value, so what follows there needs a comma. One flag therefore serves any depth of nesting.
  JsonWriter& Close(char bracket) {
    out_ << bracket;
    first_ = false;
    return *this;
  }
  // The key is written as it stands, without escaping, so it must be a plain literal free of
  // quotes and backslashes. One value has to follow before the next key.
  JsonWriter& Key(const char* key) {
    Separate();
    out_ << '"' << key << "\":";
    first_ = true;  // the value follows without a comma
    return *this;
  }
  JsonWriter& Text(const std::string& text) {
    Separate();
    out_ << brenmoor::text::QuoteJson(text);
    return *this;
  }
  // The stream's default precision keeps six significant digits: 1234567.0 is written as
  // 1.23457e+06. Counts and times that must stay exact go through Integer instead.
  JsonWriter& Number(double value) {
    Separate();
    out_ << (std::isfinite(value) ? value : 0.0);
    return *this;
  }
  JsonWriter& Integer(long long value) {
    Separate();
    out_ << value;
    return *this;
  }
  JsonWriter& Bool(bool value) {
    Separate();
    out_ << (value ? "true" : "false");
    return *this;
  }
  // A ready JSON text; an empty one as {}.
  JsonWriter& Raw(const std::string& json) {
    // The text is neither escaped nor checked: it must already be one complete JSON value, or the
    // document around it breaks.
    Separate();
    out_ << (json.empty() ? "{}" : json);
    return *this;
  }
  std::string str() const { return out_.str(); }

 private:
  // Runs before every value and key. It writes the comma between neighbours and marks the place as
  // used; Open and Key set first_ again for what follows them.
  void Separate() {
    if (!first_) out_ << ',';
    first_ = false;
  }
  std::ostringstream out_;
  bool first_ = true;
};

// Stands in for a whole view when a std::exception is caught, so the browser still receives an
// object, with "error" as its one key. A null text becomes an empty string.
std::string ErrorObject(const char* what) {
  return "{\"error\":" + brenmoor::text::QuoteJson(what == nullptr ? "" : what) + "}";
}

// passRate is compared as a percentage, and both limits are exclusive: 70 is still "warning" and
// 30 is already "critical". The check for no samples comes first, since an unused stage with a
// rate of 0 would otherwise show as "critical".
const char* StageStatus(const CHEEngine::PipelineStage& stage) {
  if (stage.processed == 0) return "inactive";
  if (stage.passRate > 70) return "healthy";
  if (stage.passRate > 30) return "warning";
  return "critical";
}

}  // namespace

// An engine set in the options takes precedence over the process-wide instance. The views fetch
// the engine through here, so all of them follow that choice.
CHEEngine& HardwareMonitorServiceImpl::HealthEngine() {
  return options_.health_engine != nullptr ? *options_.health_engine : CHEEngine::GetInstance();
}

// Copies the status out of the engine before any JSON is written. Exceptions not derived from
// std::exception pass on to the caller, as in the other views; GetCHESummary catches those.
std::string HardwareMonitorServiceImpl::GetCHEStatus() {
  try {
    const auto status = HealthEngine().GetLearningStatus();
    JsonWriter json;
    json.Open('{');
    json.Key("phase").Text(status.phase);
    json.Key("phaseNumber").Integer(status.phaseNumber);
    json.Key("learningProgress").Number(status.learningProgress);
    json.Key("isActive").Bool(status.isActive);
    json.Key("lastUpdateTime").Integer(status.lastUpdateTime);
    json.Key("totalAnomaliesDetected").Integer(status.totalAnomaliesDetected);
    json.Key("confidenceScore").Number(status.confidenceScore);
    return json.Close('}').str();
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHEStatistics() {
  try {
    auto& engine = HealthEngine();
    // The general figures and the pipeline's come from two separate calls with no lock held across
    // them, so the two groups need not describe the same moment.
    const auto s = engine.GetStatistics();
    const auto pipeline = engine.GetPipelineStageStats(1);
    JsonWriter json;
    json.Open('{');
    json.Key("totalSamplesProcessed").Integer(s.totalSamplesProcessed);
    json.Key("totalAnomaliesDetected").Integer(s.totalAnomaliesDetected);
    json.Key("totalPatternsLearned").Integer(s.totalPatternsLearned);
    json.Key("totalBehavioralSignatures").Integer(s.totalBehavioralSignatures);
    json.Key("averageConfidence").Number(s.averageConfidence);
    json.Key("neuralNetworkError").Number(s.neuralNetworkError);
    json.Key("falsePositiveRate").Number(s.falsePositiveRate);
    json.Key("detectionAccuracy").Number(s.detectionAccuracy);
    json.Key("memoryUsageMB").Number(s.memoryUsageMB);
    json.Key("processingTimeMs").Number(s.processingTimeMs);
    json.Key("lstmTrainingLoss").Number(s.lstmTrainingLoss);
    json.Key("lstmReconstructionError").Number(s.lstmReconstructionError);
    json.Key("lstmProcessedSamples").Integer(s.lstmProcessedSamples);
    json.Key("lstmBatchesProcessed").Integer(s.lstmBatchesProcessed);
    json.Key("lstmLearningRate").Number(s.lstmLearningRate);
    json.Key("lstmGradientNorm").Number(s.lstmGradientNorm);
    json.Key("samplesUntilNextTraining").Integer(s.samplesUntilNextTraining);
    json.Key("nnTrainingError").Number(s.nnTrainingError);
    json.Key("nnValidationAccuracy").Number(s.nnValidationAccuracy);
    json.Key("nnEpochsCompleted").Integer(s.nnEpochsCompleted);
    // A fixed empty array, whatever the engine has learned; the key stays present for readers that
    // expect a list.
    json.Key("nnLayerWeightNorms").Open('[').Close(']');
    json.Key("isTraining").Bool(s.isTraining);
    json.Key("lastTrainingTime").Integer(s.lastTrainingTime);
    json.Key("trainingBatchSize").Integer(s.trainingBatchSize);
    json.Key("v2Pipeline").Open('{');
    json.Key("stages").Open('[');
    for (const auto& stage : pipeline.stages) {
      json.Open('{');
      json.Key("name").Text(stage.name);
      json.Key("processed").Integer(stage.processed);
      json.Key("passed").Integer(stage.passed);
      json.Key("rejected").Integer(stage.rejected);
      json.Key("passRate").Number(stage.passRate);
      json.Key("status").Text(StageStatus(stage));
      json.Close('}');
    }
    json.Close(']');
    json.Key("totalProcessed").Integer(pipeline.totalProcessed);
    json.Key("alertsGenerated").Integer(pipeline.alertsGenerated);
    json.Key("rejectionRate").Number(pipeline.rejectionRate);
    // Ends "v2Pipeline"; the Close in the return statement ends the outer object.
    json.Close('}');
    return json.Close('}').str();
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  }
}

// Stages are written in the order the engine gives them, and with no stages "stages" is an empty
// array. Status and progress are passed on unjudged, unlike the pipeline stages, whose status is
// worked out here.
std::string HardwareMonitorServiceImpl::GetCHELearningProgress() {
  try {
    const auto progress = HealthEngine().GetLearningStages();
    JsonWriter json;
    json.Open('{');
    json.Key("stages").Open('[');
    for (const auto& stage : progress.stages) {
      json.Open('{');
      json.Key("number").Integer(stage.number);
      json.Key("name").Text(stage.name);
      json.Key("status").Text(stage.status);
      json.Key("progress").Number(stage.progress);
      json.Key("startedAt").Integer(stage.startedAt);
      json.Key("completedAt").Integer(stage.completedAt);
      json.Key("samplesCollected").Integer(stage.samplesCollected);
      json.Key("samplesRequired").Integer(stage.samplesRequired);
      json.Close('}');
    }
    json.Close(']');
    json.Key("currentPhase").Text(progress.currentPhase);
    json.Key("overallProgress").Number(progress.overallProgress);
    json.Key("estimatedCompletionTime").Integer(progress.estimatedCompletionTime);
    return json.Close('}').str();
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  }
}

std::string CheEnsembleJson(const CHEEngine::EnsembleVotes& votes) {
  const double average =
      (votes.lstmScore + votes.neuralScore + votes.patternScore + votes.statisticalScore + votes.contextScore) / 5.0;
  // Judged on the plain average of the scores; the models' own vote texts have no say. Scores of
  // 90, 80, 70, 60 and 50 average 70, which is just "ALERT". A NaN score makes both comparisons
  // false and so gives "UNKNOWN".
  const char* consensus = average >= 70 ? "ALERT" : (average >= 40 ? "MONITOR" : "UNKNOWN");
  struct Model {
    const char* name;
    double score;
    // Refers to the string inside `votes` without copying it, which holds because the table does
    // not outlive this call.
    const std::string& vote;
    const char* color;
  };
  const Model models[] = {{"LSTM", votes.lstmScore, votes.lstmVote, "blue"},
                          {"Neural", votes.neuralScore, votes.neuralVote, "purple"},
                          {"Pattern", votes.patternScore, votes.patternVote, "green"},
                          {"Statistical", votes.statisticalScore, votes.statisticalVote, "cyan"},
                          {"Context", votes.contextScore, votes.contextVote, "amber"}};
  JsonWriter json;
  json.Open('{');
  json.Key("models").Open('[');
  for (const auto& model : models) {
    json.Open('{');
    json.Key("name").Text(model.name);
    json.Key("confidence").Number(model.score);
    json.Key("vote").Text(model.vote);
    json.Key("color").Text(model.color);
    json.Close('}');
  }
  json.Close(']');
  json.Key("consensus").Text(consensus);
  // The finite check comes before the clamp because clamping does not remove a NaN. The models'
  // own scores above are written without a limit; this average alone is held to 0..100.
  json.Key("confidence").Number(std::isfinite(average) ? std::clamp(average, 0.0, 100.0) : 0.0);
  return json.Close('}').str();
}

std::string HardwareMonitorServiceImpl::GetCHEv2Ensemble() {
  try {
    auto& engine = HealthEngine();
    const auto votes = engine.GetEnsembleVotes();
    // The log line is an extra: if reading the statistics or logging throws, the votes already
    // fetched are still returned.
    try {
      const auto s = engine.GetStatistics();
      std::ostringstream line;
      line << "[CHE v2] Ensemble request: samples=" << s.totalSamplesProcessed << ", lstm=" << votes.lstmScore
           << ", nn=" << votes.neuralScore << ", pattern=" << votes.patternScore
           << ", stat=" << votes.statisticalScore << ", context=" << votes.contextScore;
      LogService(Brenmoor::Logging::LogLevel::Debug, line.str());
    } catch (...) {
    }
    return CheEnsembleJson(votes);
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  }
}

// Works on the given figures alone. A state outside the three listed names still appears as
// "currentState", but then no entry is marked active.
std::string CheThresholdsJson(const std::string& state_name, int total, int learning, int stable) {
  JsonWriter json;
  json.Open('{');
  json.Key("currentState").Text(state_name);
  json.Key("states").Open('[');
  for (const char* name : {"Idle", "Working", "Gaming"}) {
    json.Open('{');
    json.Key("name").Text(name);
    // The same constant for all three states; it is not read from the engine.
    json.Key("threshold").Number(1.0);
    // Compares the text exactly, including case: "gaming" would not mark "Gaming".
    json.Key("active").Bool(state_name == name);
    json.Close('}');
  }
  json.Close(']');
  // Widened before the addition, so two large int counts cannot overflow. With 3 learning and 5
  // stable this gives 8; `total` is reported separately and not checked against that sum.
  json.Key("adjustmentCount").Integer(static_cast<long long>(learning) + stable);
  json.Key("totals").Open('{');
  json.Key("total").Integer(total);
  json.Key("learning").Integer(learning);
  json.Key("stable").Integer(stable);
  json.Close('}');
  return json.Close('}').str();
}

std::string HardwareMonitorServiceImpl::GetCHEv2Thresholds() {
  try {
    // The state shown when the engine gives an empty name or throws. The name and the counts are
    // read in separate try blocks, so losing one does not lose the other.
    std::string state_name = "Working";
    try {
      std::string name = HealthEngine().GetCurrentStateName();
      if (!name.empty()) state_name = std::move(name);
    } catch (...) {
    }
    int total = 0, learning = 0, stable = 0;
    try {
      // An empty result leaves the three counts at 0, the same as a failed call.
      if (const auto statistics = HealthEngine().GetThresholdStatistics()) {
        total = statistics->total_thresholds;
        learning = statistics->learning_thresholds;
        stable = statistics->stable_thresholds;
      }
    } catch (...) {
    }
    return CheThresholdsJson(state_name, total, learning, stable);
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  }
}

std::string CheFeedbackJson(int total_feedback, int model_updates, double accuracy, double false_positive_rate) {
  // Brings either notation to percent: 0.25 becomes 25, 1.2 becomes 120 and is cut to 100, while
  // 1.6 is taken as a percentage already and stays 1.6. Negative values end at 0.
  const auto percent = [](double value) {
    // Has to come first: positive infinity would otherwise be clamped to 100 and look like a real
    // figure.
    if (!std::isfinite(value)) return 0.0;
    return std::clamp(value <= 1.5 ? value * 100.0 : value, 0.0, 100.0);
  };
  JsonWriter json;
  json.Open('{');
  json.Key("totalFeedback").Integer(total_feedback);
  json.Key("modelUpdates").Integer(model_updates);
  json.Key("accuracy").Number(percent(accuracy));
  json.Key("falsePositiveRate").Number(percent(false_positive_rate));
  // A constant, not a figure taken from the engine.
  json.Key("learningRate").Number(0.0);
  return json.Close('}').str();
}

// Joins two sources: the counts come from the feedback statistics, the two rates from the engine's
// general statistics. Whichever read fails leaves its own fields at 0 and the other's intact.
std::string HardwareMonitorServiceImpl::GetCHEv2Feedback() {
  try {
    int total_feedback = 0, model_updates = 0;
    try {
      if (const auto statistics = HealthEngine().GetFeedbackStatistics()) {
        total_feedback = statistics->total_feedback;
        model_updates = statistics->model_updates;
      }
    } catch (...) {
    }
    double accuracy = 0.0;
    double false_positive_rate = 0.0;
    try {
      const auto s = HealthEngine().GetStatistics();
      accuracy = s.detectionAccuracy;
      false_positive_rate = s.falsePositiveRate;
    } catch (...) {
    }
    return CheFeedbackJson(total_feedback, model_updates, accuracy, false_positive_rate);
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHESummary() {
  try {
    // These three views turn a std::exception into their own error object, so such a failure costs
    // one section. Another kind of exception from them, or any from the pipeline query below,
    // gives up the whole summary.
    const std::string status = GetCHEStatus();
    const std::string statistics = GetCHEStatistics();
    const std::string progress = GetCHELearningProgress();
    // Read once, so the flag handed on and the choice of both lists below agree even if the
    // setting changes meanwhile.
    const bool pipeline_enabled = HealthEngine().IsDecisionPipelineEnabled();
    JsonWriter json;
    json.Open('{');
    json.Key("status").Raw(status);
    json.Key("statistics").Raw(statistics);
    json.Key("learningProgress").Raw(progress);
    // The views called through this already handle std::exception themselves; what remains is any
    // other thrown type, which then empties that one section instead of the whole summary.
    const auto guarded = [](auto&& view) {
      try {
        return view();
      } catch (...) {
        return std::string("{}");
      }
    };
    json.Key("v2Ensemble").Raw(guarded([this] { return GetCHEv2Ensemble(); }));
    json.Key("v2Thresholds").Raw(guarded([this] { return GetCHEv2Thresholds(); }));
    json.Key("v2Feedback").Raw(guarded([this] { return GetCHEv2Feedback(); }));
    // With the pipeline off, the engine is not asked for warnings or alarms, and empty lists go in
    // their place.
    json.Key("decisionRecords")
        .Raw(CheDecisionRecordsJson(pipeline_enabled, pipeline_enabled ? HealthEngine().GetEarlyWarnings()
                                                                       : std::vector<Brenmoor::CHE::EarlyWarningRecord>{},
                                    pipeline_enabled ? HealthEngine().GetActiveAlarms()
                                                     : std::vector<Brenmoor::CHE::AlarmRecord>{}));
    return json.Close('}').str();
  } catch (const std::exception& e) {
    return ErrorObject(e.what());
  } catch (...) {
    // Reached for exceptions that carry no message to report; the browser still gets a valid,
    // empty object.
    return "{}";
  }
}

}  // namespace brenmoor::service
