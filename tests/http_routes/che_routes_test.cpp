// The engine's status route over an engine of the test's own.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/che/che_engine.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/http_server/http_client.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

// Checks the engine's status and its decision records over HTTP, using an engine that belongs to
// the test and is not started. Propose submits an event straight to the engine, which must accept
// it at once; the routes then have to show it. Engine and test share one fake clock that stands
// still here, so the time filter can be checked to the millisecond.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

class CheRoutesTest : public ::testing::Test {
 protected:
  // Uses data_ and runtime_, which are declared above engine_ and so are ready when the engine is
  // built.
  CheRoutesTest()
      : engine_(Brenmoor::CHE::CHEEngine::Options{runtime_, (data_.program_data() / "models").string()}) {}

  void SetUp() override {
    HttpServerOptions options;
    options.receive_timeout = std::chrono::seconds(2);
    options.send_timeout = std::chrono::seconds(2);
    options.stop_wait = std::chrono::seconds(5);
    // A plain pointer: the engine is declared before the server and so outlives it.
    options.health_engine = &engine_;
    server_ = std::make_unique<HttpServer>(options);
    ASSERT_TRUE(server_->Start(0, (data_.program_data() / "ui").string()));
    port_ = server_->BoundPort();
  }

  void TearDown() override { server_->Stop(); }

  testing::HttpReply Get(const std::string& target) {
    return testing::Exchange(port_, testing::BuildRequest("GET", target, port_, "", ""));
  }

  // An emergency passes the engine's start-up quiet time at once.
  void Propose(const std::string& kind, const std::string& component, const std::string& summary) {
    // The event is built from the runtime, so its time is that of the fake clock, on which the
    // "since" cases rely.
    Brenmoor::CHE::ProposedEvent event(*runtime_);
    event.kind = kind;
    event.componentType = component;
    // "CPU" becomes "CPU0". Together with the metric name this gives the key
    // "CPU:CPU0:temperature" expected below.
    event.componentId = component + "0";
    event.metricName = "temperature";
    event.metricUnits = "C";
    event.value = 97.5;
    event.reference = 85;
    event.confidence = 0.9;
    event.severity = 3;
    event.summary = summary;
    // The tab shows whether control characters come through the JSON unchanged.
    event.evidence = "line\tone";
    event.source = "test";
    const auto decision = engine_.SubmitProposal(event);
    ASSERT_TRUE(decision.emitted) << kind;
    // Events accepted in this state are the ones the route lists under "alarms" and not under
    // "earlyWarnings".
    ASSERT_EQ(decision.state, 2) << kind;
  }

  testing::TempDataFolder data_;
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  Brenmoor::CHE::CHEEngine engine_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(CheRoutesTest, StatusOfAStoppedEngineHasEveryMemberInOrder) {
  const auto reply = Get("/api/che/status");
  ASSERT_EQ(reply.status, 200);
  const Json::Value doc = Parse(reply.body);
  EXPECT_EQ(doc["phase"].asString(), "Initial Learning");
  EXPECT_EQ(doc["phaseNumber"].asInt(), 0);
  EXPECT_FALSE(doc["isActive"].asBool());
  EXPECT_TRUE(doc["pipelineEnabled"].asBool());
  EXPECT_EQ(doc.getMemberNames().size(), 11u);
  // Compares text, since parsing would lose the order and the spelling of the numbers. The two
  // closing braces also make "evolution" the last member of the document.
  EXPECT_NE(reply.body.find(",\"evolution\":{\"growthThreshold\":0.22,\"pruneThreshold\":0.01,"
                            "\"growthCooldownMs\":5000,\"minNeuronAgeCycles\":500,\"warmupPredictions\":500,"
                            "\"tuningEnabled\":false}}"),
            std::string::npos)
      << reply.body;
  // rfind from position 0 can match just at the start, so this asks whether the body begins with
  // "phase".
  EXPECT_EQ(reply.body.rfind("{\"phase\":", 0), 0u);
}

TEST_F(CheRoutesTest, DecisionRecordsCarryTheirExplanationsAndPassTheFilter) {
  // The two events differ in kind and component, so the subsystem filter can pick one of them.
  Propose("che_anomaly", "CPU", "CPU \"hot\"");
  Propose("failure_risk", "GPU", "GPU failure risk");

  auto reply = Get("/api/che/decision-records");
  ASSERT_EQ(reply.status, 200);
  Json::Value doc = Parse(reply.body);
  EXPECT_TRUE(doc["pipelineEnabled"].asBool());
  EXPECT_EQ(doc["earlyWarnings"].size(), 0u);
  ASSERT_EQ(doc["alarms"].size(), 2u);
  // The order of the two alarms is not fixed here, so the CPU record is found by its component.
  const Json::Value& cpu = doc["alarms"][0]["componentType"].asString() == "CPU" ? doc["alarms"][0] : doc["alarms"][1];
  EXPECT_EQ(cpu["summary"].asString(), "CPU \"hot\"");
  EXPECT_EQ(cpu["evidence"].asString(), "line\tone");
  EXPECT_EQ(cpu["tier"].asString(), "alarm");
  EXPECT_EQ(cpu["id"].asString().size(), 36u);
  EXPECT_EQ(cpu["proposalKey"].asString(), "CPU:CPU0:temperature");
  EXPECT_EQ(cpu["proposedSeverity"].asInt(), 3);
  EXPECT_DOUBLE_EQ(cpu["metricValue"].asDouble(), 97.5);
  // English effect, cause and solution, then the Greek three, then the evidence.
  const std::string description = cpu["description"].asString();
  // Seven lines, three English, three Greek and the evidence, are parted by six line feeds. The
  // evidence holds a tab and so adds none.
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 6) << description;
  EXPECT_NE(description.find("line\tone"), std::string::npos);
  // The action holds both languages in one string: it begins with "EN: " and the Greek follows on
  // a line of its own.
  EXPECT_EQ(cpu["recommendedAction"].asString().rfind("EN: ", 0), 0u);
  EXPECT_NE(cpu["recommendedAction"].asString().find("\nEL: "), std::string::npos);

  struct Case {
    std::string query;
    std::size_t alarms;
  };
  // Dividing by one millisecond gives a plain count. The clock has not moved since the events were
  // built, so this is also their time.
  const std::int64_t now_ms = runtime_->SystemNow().time_since_epoch() / std::chrono::milliseconds(1);
  // "since" includes its own moment: the records' time lists both, one millisecond later none.
  // Text that is no number leaves the filter off. The subsystem is compared exactly, so upper case
  // finds nothing.
  const std::vector<Case> cases = {
      {"?tier=early", 0},
      {"?tier=alarm", 2},
      {"?tier=ALARM", 2},
      {"?subsystem=che_anomaly", 1},
      {"?subsystem=CHE_ANOMALY", 0},
      {"?since=abc", 2},
      {"?since=" + std::to_string(now_ms), 2},
      {"?since=" + std::to_string(now_ms + 1), 0},
      {"?xsince=" + std::to_string(now_ms + 1), 0},
      // Readable times after every record, however large, empty the lists.
      {"?since=9223372036854775808", 0},   // 2^63
      {"?since=18446744073709551615", 0},  // 2^64 - 1
      {"?since=-1", 0},
      // A number beyond 64 bits is no time: the filter stays off.
      {"?since=99999999999999999999", 2},
      {"?since=18446744073709551616", 2},  // 2^64
  };
  for (const auto& c : cases) {
    reply = Get("/api/che/decision-records" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    doc = Parse(reply.body);
    EXPECT_EQ(doc["alarms"].size(), c.alarms) << c.query;
  }
}

}  // namespace
}  // namespace brenmoor::service
