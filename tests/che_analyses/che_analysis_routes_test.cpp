/*
 * Sends requests to the analysis routes and checks status, content type and body, then checks the
 * JSON builders for decision records and recommendations without a server. A request goes through
 * the fixture's Send to a route, which answers from the installed bridge, from the process-wide
 * engine or, for the summary, from both. The bridge is optional: tests that want it set its
 * retrievers and call InstallBridge before their first request. The engine is shared by the whole
 * program; each SetUp gives it the same metrics again but puts nothing else back.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/che_analysis_json.h"
#include "Core/che/che_engine.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_analyses/engine_peer.h"
#include "tests/http_routes/routes_fixture.h"

namespace brenmoor::service {
namespace {

using Brenmoor::CHE::CHEEngine;
using Brenmoor::CHE::CHEEngineTestPeer;

// A parse failure is recorded with the text and the parser's errors, but the test goes on with
// whatever value was left. Empty text counts as a failure, so routes that may answer with an empty
// body can't be read through this helper.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << "\n" << errors;
  return value;
}

// The routes ask the process-wide engine: one on a fake clock for the whole
// test program, with a hot, busy CPU as its latest metrics.
CHEEngine& RouteEngine() {
  // The static local runs the set-up once, on the first call. SetInstance has to come before
  // GetInstance, so that the routes and the tests meet this engine with its fake clock, fixed seed
  // and dropped advisers.
  static CHEEngine* engine = [] {
    Brenmoor::CHE::CHEEngineOptions options;
    auto runtime = std::make_shared<platform::FakeRuntime>();
    options.runtime = runtime;
    options.randomSeed = 11;
    auto shared = std::make_shared<CHEEngine>(options);
    CHEEngineTestPeer(*shared).EnterState(Brenmoor::CHE::SystemState::IDLE, runtime);
    CHEEngineTestPeer(*shared).DropAdvisers();
    CHEEngine::SetInstance(shared);
    return &CHEEngine::GetInstance();
  }();
  // These lines run on every call, not just the first, so each test starts from the same figures.
  // The bottleneck, health and failure values expected below depend on them; a change here means
  // working those out again.
  Brenmoor::CHE::StateMetrics m;
  m.cpu_usage = 90;
  m.cpu_temperature = 93;
  m.memory_usage = 50;
  m.gpu_usage = 20;
  m.gpu_temperature = 60;
  CHEEngineTestPeer(*engine).SetMetrics(m);
  return *engine;
}

class CheAnalysisRoutesTest : public RoutesTest {
 protected:
  // The base fixture goes first, then the engine is made ready, so even a test that never names
  // the engine finds its metrics in place.
  void SetUp() override {
    RoutesTest::SetUp();
    RouteEngine();
  }

  // Checks the status and an exact content type, with no charset suffix, before it parses. Error
  // answers go the same way, since a 503 is expected to carry a JSON body too.
  Json::Value GetJson(const std::string& target, int expected_status = 200) {
    const testing::HttpReply reply = Send("GET", target);
    EXPECT_EQ(reply.status, expected_status) << target << ": " << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << target;
    return ParseJson(reply.body);
  }
};

TEST_F(CheAnalysisRoutesTest, EngineRoutesAnswerTheirFiguresWithoutBridge) {
  Json::Value json = GetJson("/api/bottleneck");
  ASSERT_EQ(json["bottlenecks"].size(), 1u);
  // The lone entry is the CPU, and its impacts are the usage figures set in RouteEngine: 90 for
  // the CPU and 50 for memory.
  EXPECT_EQ(json["bottlenecks"][0]["component"].asString(), "CPU");
  EXPECT_DOUBLE_EQ(json["bottlenecks"][0]["cpu_impact"].asDouble(), 90);
  EXPECT_DOUBLE_EQ(json["bottlenecks"][0]["memory_impact"].asDouble(), 50);

  json = GetJson("/api/degradation");
  EXPECT_DOUBLE_EQ(json["degradation"]["components"]["cpu_health"].asDouble(), 27);
  EXPECT_DOUBLE_EQ(json["degradation"]["components"]["memory_health"].asDouble(), 85);
  EXPECT_NEAR(json["degradation"]["overall_health"].asDouble(), 69.55, 1e-9);

  json = GetJson("/api/health-predictions");
  ASSERT_EQ(json["predictions"].size(), 1u);
  EXPECT_EQ(json["predictions"][0]["component_type"].asString(), "CPU");
  EXPECT_DOUBLE_EQ(json["predictions"][0]["failure_probability"].asDouble(), 0.95);
  EXPECT_EQ(json["predictions"][0]["time_to_failure_hours"].asInt(), 168);

  json = GetJson("/api/che/cloud-stats");
  EXPECT_FALSE(json["cloud_ok"].asBool());
  EXPECT_TRUE(json["advice_avg_ms"].isNumeric());

  json = GetJson("/api/recommendations");
  EXPECT_TRUE(json["recommendations"].isArray());

  EXPECT_EQ(GetJson("/api/app-conflicts")["conflicts"].size(), 0u);
  EXPECT_EQ(GetJson("/api/che/anomaly-history")["anomalies"].size(), 0u);
  EXPECT_EQ(GetJson("/api/che/potential-anomalies")["potential"].size(), 0u);

  // These views have no engine figures to fall back on: without a bridge each one answers 503 with
  // the same error text.
  for (const char* target : {"/api/che/statistics", "/api/che/learning-progress", "/api/che/v2/ensemble",
                             "/api/che/v2/pipeline", "/api/che/v2/thresholds", "/api/che/v2/feedback",
                             "/api/che/summary"}) {
    EXPECT_EQ(GetJson(target, 503)["error"].asString(), "Service not available");
  }
}

TEST_F(CheAnalysisRoutesTest, BridgeViewsAndSummaryPassTheBridgeTextOn) {
  bridge_->SetCHEStatusRetriever([] { return R"({"running":true})"; });
  // An empty text stands for a bridge that has nothing to say. The statistics route and the
  // summary treat it differently, as the checks below show.
  bridge_->SetCHEStatisticsRetriever([] { return std::string(); });
  bridge_->SetCHELearningProgressRetriever([] { return R"({"progress":12.5})"; });
  bridge_->SetCHEv2EnsembleRetriever([] { return R"({"consensus":"ALERT"})"; });
  bridge_->SetCHEv2PipelineRetriever([] { return R"({"stages":[]})"; });
  bridge_->SetCHEv2ThresholdsRetriever([] { return R"({"states":[]})"; });
  bridge_->SetCHEv2FeedbackRetriever([] { return R"({"accuracy":0.9})"; });
  bridge_->SetHealthPredictionsRetriever([] { return std::string(); });
  InstallBridge();

  EXPECT_DOUBLE_EQ(GetJson("/api/che/learning-progress")["progress"].asDouble(), 12.5);
  EXPECT_EQ(GetJson("/api/che/v2/ensemble")["consensus"].asString(), "ALERT");
  EXPECT_TRUE(GetJson("/api/che/v2/pipeline")["stages"].isArray());
  // Send is used directly because the body is empty and would not parse: the route hands the empty
  // text on unchanged with status 200.
  const testing::HttpReply empty = Send("GET", "/api/che/statistics");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  const Json::Value summary = GetJson("/api/che/summary");
  EXPECT_TRUE(summary["status"]["running"].asBool());
  // Inside the summary the same empty text becomes an empty object, because a bare gap after the
  // key would break the surrounding JSON.
  EXPECT_TRUE(summary["statistics"].isObject());
  EXPECT_EQ(summary["statistics"].size(), 0u);
  EXPECT_DOUBLE_EQ(summary["v2Feedback"]["accuracy"].asDouble(), 0.9);
  // The pipeline retriever is set and its own route answers, yet the summary leaves that view out.
  EXPECT_FALSE(summary.isMember("v2Pipeline"));
  EXPECT_TRUE(summary["decisionRecords"]["pipelineEnabled"].asBool());
  EXPECT_TRUE(summary["decisionRecords"]["earlyWarnings"].isArray());
  EXPECT_TRUE(summary["decisionRecords"]["alarms"].isArray());

  // An empty health-predictions text falls back to the engine's own.
  EXPECT_EQ(GetJson("/api/health-predictions")["predictions"].size(), 1u);
}

// With no retriever set, the bridge returns an error object instead of empty text. Since that
// isn't empty, the route passes it on with status 200 and doesn't use the engine's prediction;
// only an empty text leads to the fallback.
TEST_F(CheAnalysisRoutesTest, HealthPredictionsPreferTheBridgeEvenItsErrorObject) {
  InstallBridge();
  EXPECT_EQ(GetJson("/api/health-predictions")["error"].asString(), "Health predictions retriever not set");
}

// Feedback is taken only for an anomaly the engine raised, under an id of
// bounded length and plain characters.
TEST_F(CheAnalysisRoutesTest, FeedbackIsTakenOnlyForAnomaliesTheEngineKnows) {
  CHEEngine& engine = RouteEngine();
  auto clock = std::make_shared<platform::FakeRuntime>();
  Brenmoor::CHE::ProposedEvent event(*clock);
  event.kind = "che_anomaly";
  event.componentType = "Disk";
  event.componentId = "Disk0";
  event.metricName = "temperature";
  event.value = 75;
  event.reference = 60;
  event.confidence = 0.9;
  event.severity = 3;  // an emergency passes the quiet time at once
  event.summary = "Disk hot";
  event.source = "test";
  ASSERT_TRUE(engine.SubmitProposal(event).emitted);
  // The id is made by the engine, so it has to be looked up among the active alarms. Disk tells
  // this alarm apart from those that the hot CPU might raise.
  std::string known;
  for (const auto& alarm : engine.GetActiveAlarms()) {
    if (alarm.event.componentType == "Disk") known = alarm.id;
  }
  ASSERT_FALSE(known.empty());

  struct Case {
    std::string id;  // as it stands in the body
    int status;
    std::string body;
  };
  // The first id is well formed but unknown, hence 404. The next two fail the form check, hence
  // 400: one is 129 characters long, the other is the known id plus a control character, so a
  // valid beginning isn't enough. The last is the plain known id.
  const std::vector<Case> cases = {
      {"never-raised", 404, R"({"error":"Unknown anomalyId"})"},
      {std::string(129, 'a'), 400, R"({"error":"Invalid anomalyId"})"},
      {known + "\x01", 400, R"({"error":"Invalid anomalyId"})"},
      {known, 200, R"({"status":"accepted"})"},
  };
  for (const auto& c : cases) {
    const auto reply =
        Send("POST", "/api/che/anomaly-feedback", "{\"anomalyId\":\"" + c.id + "\",\"feedback\":\"incorrect\"}");
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, c.body) << c.id;
  }
}

TEST_F(CheAnalysisRoutesTest, FeedbackAndResolveCheckTheirBodies) {
  // The missing feedback field is reported before the id is looked up: a1 gets 400 here, not the
  // 404 of an unknown anomaly.
  testing::HttpReply reply = Send("POST", "/api/che/anomaly-feedback", R"({"anomalyId":"a1"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"Missing anomalyId or feedback"})");

  reply = Send("POST", "/api/che/resolve-anomaly", R"({"anomalyId":"a1","resolution":"fixed"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(ParseJson(reply.body)["message"].asString(), "Anomaly marked as resolved");
  reply = Send("POST", "/api/che/resolve-anomaly", R"({"resolution":"fixed"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"Missing anomalyId or resolution"})");
}

TEST(CheAnalysisJsonTest, DecisionRecordsAreEscapedWithFiniteNumbers) {
  // Holds what JSON must escape: quotes, a backslash, a newline, a tab and a bare control
  // character. Reading the output back and comparing it with this string proves that nothing was
  // lost or changed.
  const std::string hostile = "a \"quoted\" \\ text\n\twith\x02 control";
  Brenmoor::CHE::EarlyWarningRecord w;
  w.id = "0a1b-2c";
  w.event.componentType = hostile;
  w.event.componentId = "GLOBAL";
  w.event.metricName = "cpu_usage";
  w.event.summary = hostile;
  w.event.evidence = hostile;
  w.event.value = 1234567;
  // JSON has no form for NaN or infinity, so the builder writes 0 for them; the alarm's infinite
  // confidence below takes the same way.
  w.event.reference = std::numeric_limits<double>::quiet_NaN();
  w.event.severity = 2;
  w.confidence = 0.85;
  // Times are in units of 100 ns and come out as whole milliseconds, cut rather than rounded:
  // 17'000'000'000'123'456 / 10'000 gives 1'700'000'000'012.
  w.firstSeenAt = 17'000'000'000'123'456;
  w.lastUpdatedAt = 17'000'000'000'223'456;
  w.reasons = {hostile};
  Brenmoor::CHE::AlarmRecord a;
  a.id = "ff";
  a.event.summary = "plain";
  // Only the event's creation time is set on this alarm, and it is what lastUpdatedMs shows:
  // 20'000 / 10'000 = 2.
  a.event.createdAt = 20'000;
  a.confidence = std::numeric_limits<double>::infinity();

  const std::string text = CheDecisionRecordsJson(true, {w}, {a});
  // Looked for in the raw text, because a parsed double would hide how it was written. Numbers
  // keep six significant digits, so 1234567 reads 1.23457e+06.
  EXPECT_NE(text.find("\"confidence\":0.85"), std::string::npos) << text;
  EXPECT_NE(text.find("\"metricValue\":1.23457e+06"), std::string::npos) << text;
  const Json::Value json = ParseJson(text);
  const Json::Value& first = json["earlyWarnings"][0];
  EXPECT_EQ(first["componentType"].asString(), hostile);
  EXPECT_EQ(first["summary"].asString(), hostile);
  EXPECT_EQ(first["reasonCodes"][0].asString(), hostile);
  // The key joins component type, component id and metric name with colons.
  EXPECT_EQ(first["proposalKey"].asString(), hostile + ":GLOBAL:cpu_usage");
  EXPECT_EQ(first["tier"].asString(), "early_warning");
  EXPECT_EQ(first["firstDetectedMs"].asInt64(), 1'700'000'000'012);
  EXPECT_EQ(first["lastUpdatedMs"].asInt64(), 1'700'000'000'022);
  EXPECT_DOUBLE_EQ(first["referenceValue"].asDouble(), 0);
  EXPECT_EQ(first["proposedSeverity"].asInt(), 2);
  EXPECT_EQ(json["alarms"][0]["tier"].asString(), "alarm");
  EXPECT_EQ(json["alarms"][0]["lastUpdatedMs"].asInt64(), 2);
  EXPECT_DOUBLE_EQ(json["alarms"][0]["confidence"].asDouble(), 0);

  const Json::Value list = ParseJson(CheRecommendationsJson({hostile, "second"}));
  EXPECT_EQ(list["recommendations"][0]["text"].asString(), hostile);
  EXPECT_EQ(list["recommendations"][1]["text"].asString(), "second");
  EXPECT_EQ(CheRecommendationsJson({}), R"({"recommendations":[]})");
}

}  // namespace
}  // namespace brenmoor::service
