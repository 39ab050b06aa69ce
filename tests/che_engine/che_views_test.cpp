/*
 * Checks the JSON views of the learning engine, from the free functions that turn votes,
 * thresholds and feedback into text up to the service calls that collect the same data from an
 * engine. The produced text goes through Parse, so the tests compare members and not layout. The
 * plain tests pass numbers straight in, while the fixture's tests hand their engine to the service
 * parts before MakeService builds the service. The last test covers the other direction, where a
 * telemetry snapshot becomes a batch of metric items.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "Bridge/browser/grpc-server/che_feed.h"
#include "Bridge/browser/grpc-server/che_views.h"
#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/telemetry_service/service_fixture.h"

namespace brenmoor::service {
namespace {

using Brenmoor::CHE::CHEEngine;

// A failed EXPECT does not stop the caller, so after bad JSON the member checks of the test will
// usually fail too; the text and the parser's message are printed with the first failure.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << "\n" << errors;
  return value;
}

TEST(CheViewsTest, EnsembleConsensusByAverage) {
  struct Case {
    double scores[5];
    const char* consensus;
    double confidence;
  };
  // The confidence is the mean of the five scores: 80 + 80 + 80 + 40 + 20 = 300, and 300 / 5 = 60.
  // Scores of 120 must come out as 100, so there is a cap.
  const Case cases[] = {
      {{80, 80, 80, 40, 20}, "MONITOR", 60},
      {{70, 70, 70, 70, 70}, "ALERT", 70},
      {{120, 120, 120, 120, 120}, "ALERT", 100},
      {{39, 39, 39, 39, 39}, "UNKNOWN", 39},
  };
  for (const auto& c : cases) {
    CHEEngine::EnsembleVotes votes;
    votes.lstmScore = c.scores[0];
    votes.neuralScore = c.scores[1];
    votes.patternScore = c.scores[2];
    votes.statisticalScore = c.scores[3];
    votes.contextScore = c.scores[4];
    const Json::Value json = Parse(CheEnsembleJson(votes));
    EXPECT_EQ(json["consensus"].asString(), c.consensus);
    EXPECT_DOUBLE_EQ(json["confidence"].asDouble(), c.confidence);
    ASSERT_EQ(json["models"].size(), 5u);
    // The models are checked by position, so a new order in the view breaks this test even with
    // the same content.
    EXPECT_EQ(json["models"][0]["name"].asString(), "LSTM");
    EXPECT_EQ(json["models"][4]["color"].asString(), "amber");
  }
}

TEST(CheViewsTest, TextsAreEscapedAndNonFiniteNumbersWrittenAsZero) {
  CHEEngine::EnsembleVotes votes;
  votes.lstmVote = "say \"hi\"\\ \n\a";
  votes.neuralScore = std::numeric_limits<double>::quiet_NaN();
  votes.patternScore = std::numeric_limits<double>::infinity();
  const std::string text = CheEnsembleJson(votes);
  // This searches the whole text, so a new label that merely contains "nan" or "inf" would fail
  // here as well.
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_EQ(text.find("inf"), std::string::npos);
  const Json::Value json = Parse(text);
  EXPECT_EQ(json["models"][0]["vote"].asString(), votes.lstmVote);
  EXPECT_DOUBLE_EQ(json["models"][1]["confidence"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(json["models"][2]["confidence"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(json["confidence"].asDouble(), 0.0);

  // An infinite accuracy becomes 0 and is not capped to 100; a negative rate becomes 0 too.
  const Json::Value feedback = Parse(CheFeedbackJson(0, 0, std::numeric_limits<double>::infinity(), -1));
  EXPECT_DOUBLE_EQ(feedback["accuracy"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(feedback["falsePositiveRate"].asDouble(), 0.0);
}

TEST(CheViewsTest, ThresholdsMarkTheActiveState) {
  const Json::Value idle = Parse(CheThresholdsJson("Idle", 0, 0, 0));
  EXPECT_TRUE(idle["states"][0]["active"].asBool());
  EXPECT_FALSE(idle["states"][1]["active"].asBool());
  EXPECT_EQ(idle["adjustmentCount"].asInt(), 0);
  // Conferencing is none of the listed states: nothing is marked active, yet the counts are still
  // written.
  const Json::Value conferencing = Parse(CheThresholdsJson("Conferencing", 5, 2, 3));
  for (const auto& state : conferencing["states"]) EXPECT_FALSE(state["active"].asBool());
  EXPECT_EQ(conferencing["adjustmentCount"].asInt(), 5);
  EXPECT_EQ(conferencing["totals"]["total"].asInt(), 5);
}

TEST(CheViewsTest, FeedbackAccuracyInPercent) {
  struct Case {
    double accuracy;
    double written;
  };
  // Accuracy may arrive as a fraction or as a percentage: 0.93 is written as 93, 97 stays 97. 1.5
  // still counts as a fraction, gives 150 and is capped at 100.
  for (const Case c : {Case{0.93, 93}, Case{97, 97}, Case{150, 100}, Case{1.5, 100}}) {
    EXPECT_DOUBLE_EQ(Parse(CheFeedbackJson(0, 0, c.accuracy, 0))["accuracy"].asDouble(), c.written) << c.accuracy;
  }
}

class CheServiceViewsTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so parts, which receives a raw pointer to the engine,
  // goes before the engine. Keep the declarations in this order.
  std::shared_ptr<platform::FakeRuntime> engine_runtime = std::make_shared<platform::FakeRuntime>();
  CHEEngine engine{CHEEngine::Options{engine_runtime, {}, nullptr, 1}};
  testing::ServiceParts parts;
};

TEST_F(CheServiceViewsTest, SummaryOfAFreshEngineIsValidJsonWithEveryMember) {
  parts.health_engine = &engine;
  auto service = parts.MakeService();
  const Json::Value status = Parse(service->GetCHEStatus());
  EXPECT_EQ(status["phase"].asString(), "Initial Learning");
  EXPECT_EQ(status["phaseNumber"].asInt(), 0);
  EXPECT_FALSE(status["isActive"].asBool());

  const Json::Value statistics = Parse(service->GetCHEStatistics());
  EXPECT_EQ(statistics["trainingBatchSize"].asInt(), 32);
  EXPECT_TRUE(statistics["nnLayerWeightNorms"].isArray());
  EXPECT_TRUE(statistics["v2Pipeline"]["stages"].isArray());

  const Json::Value progress = Parse(service->GetCHELearningProgress());
  ASSERT_EQ(progress["stages"].size(), 5u);
  EXPECT_EQ(progress["stages"][0]["status"].asString(), "In Progress");

  const Json::Value summary = Parse(service->GetCHESummary());
  for (const char* key : {"status", "statistics", "learningProgress", "v2Ensemble", "v2Thresholds", "v2Feedback"}) {
    EXPECT_TRUE(summary[key].isObject()) << key;
  }
  EXPECT_EQ(summary["v2Thresholds"]["currentState"].asString(), "Working");
  // Without any feedback the accuracy reads 100, not 0.
  EXPECT_DOUBLE_EQ(summary["v2Feedback"]["accuracy"].asDouble(), 100.0);
  EXPECT_TRUE(summary["decisionRecords"]["pipelineEnabled"].asBool());
  EXPECT_EQ(summary["decisionRecords"]["earlyWarnings"].size(), 0u);
  EXPECT_EQ(summary["decisionRecords"]["alarms"].size(), 0u);
}

TEST_F(CheServiceViewsTest, FeedbackAndThresholdViewsCountWhatTheEngineLearned) {
  parts.health_engine = &engine;
  auto service = parts.MakeService();
  // The optional is dereferenced below without another check, so an empty one has to end the test
  // here.
  ASSERT_TRUE(engine.GetThresholdStatistics().has_value());
  EXPECT_EQ(Parse(service->GetCHEv2Thresholds())["totals"]["total"].asInt(),
            engine.GetThresholdStatistics()->total_thresholds);
  EXPECT_EQ(Parse(service->GetCHEv2Feedback())["totalFeedback"].asInt(), 0);
  // A true and a false answer both count as feedback, which makes 2.
  engine.ProcessUserFeedback("alert-1", true);
  engine.ProcessUserFeedback("alert-2", false);
  EXPECT_EQ(Parse(service->GetCHEv2Feedback())["totalFeedback"].asInt(), 2);
}

TEST(CheFeedMarkerTest, UnavailableGpuMemoryIsFedAsZero) {
  struct Case {
    std::uint64_t vram;
    double fed;
  };
  // The largest 64-bit value is the marker for memory that could not be read. Converted as it
  // stands it would enter the batch as about 1.8e19.
  const Case cases[] = {{static_cast<std::uint64_t>(-1), 0.0}, {2048, 2048.0}, {0, 0.0}};
  for (const auto& c : cases) {
    brenmoor::TelemetrySnapshot snapshot;
    snapshot.add_gpus()->set_vram_usage_mb(c.vram);
    const auto batch = BuildTelemetryBatch(snapshot, 1);
    ASSERT_EQ(batch.items.size(), 5u);
    EXPECT_EQ(batch.items[2].metric_name, "memory_used");
    EXPECT_DOUBLE_EQ(batch.items[2].value, c.fed) << c.vram;
  }
}

}  // namespace
}  // namespace brenmoor::service
