#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/che/che_engine.h"
#include "tests/database/database_rig.h"

namespace Brenmoor::CHE {

// Reaches the engine's decision manager, which only the engine's proposal
// door feeds.
class CHEEngineTestPeer {
 public:
  static CheDecisionManager& Decisions(CHEEngine& engine) { return *engine.decision_manager_; }
};

namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::platform::SystemTime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;

class CloudSaysRest : public CloudAdviceSource {
 public:
  bool TryFetchCloudAdvice(const ProposedEvent&, std::string& english, std::string& greek, double&,
                           double&) override {
    english = "Rest";
    greek = "Ξεκουραστείτε";
    return true;
  }
};

class EngineDecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Open();
    runtime_->SetSystemNow(SystemTime{} + std::chrono::seconds(1'700'000'000));
  }

  CHEEngine::Options Options() {
    CHEEngine::Options options;
    options.runtime = runtime_;
    options.randomSeed = 7;
    options.database = &run_.db();
    return options;
  }

  ProposedEvent Proposal(double confidence, int severity, std::string metric) {
    ProposedEvent event(*runtime_);
    event.componentType = "GPU";
    event.componentId = "0";
    event.metricName = std::move(metric);
    event.confidence = confidence;
    event.severity = severity;
    return event;
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  DatabaseRun run_{runtime_};
};

TEST_F(EngineDecisionsTest, TheEngineListsTheManagersAlarmsAndEarlyWarnings) {
  CHEEngine engine(Options());
  EXPECT_TRUE(engine.GetActiveAlarms().empty());
  EXPECT_TRUE(engine.GetEarlyWarnings().empty());
  auto& decisions = CHEEngineTestPeer::Decisions(engine);
  const std::string alarm = decisions.OnProposedEvent(Proposal(0.9, 3, "temperature")).alertId;
  decisions.OnProposedEvent(Proposal(0.6, 1, "load_percent"));
  const std::string warning = decisions.OnProposedEvent(Proposal(0.6, 1, "load_percent")).alertId;

  const auto alarms = engine.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id, alarm);
  EXPECT_EQ(alarms[0].proposalKey, "GPU:0:temperature");
  const auto warnings = engine.GetEarlyWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].id, warning);
}

TEST_F(EngineDecisionsTest, InitializeHandsTheDatabaseAndTheAdviceReachesTheRow) {
  CHEEngine engine(Options());
  auto& decisions = CHEEngineTestPeer::Decisions(engine);
  const std::string before = decisions.OnProposedEvent(Proposal(0.9, 3, "temperature")).alertId;
  EXPECT_TRUE(run_.Rows("SELECT 1 FROM alerts WHERE alert_id = '" + before + "'").empty())
      << "nothing is stored before the engine has its database";

  ASSERT_TRUE(engine.Initialize(nullptr, &run_.db()));
  engine.SetCloudAdviceSource(std::make_shared<CloudSaysRest>());
  const std::string after = decisions.OnProposedEvent(Proposal(0.9, 3, "power")).alertId;
  EXPECT_EQ(run_.Rows("SELECT recommended_action, tier FROM alerts WHERE alert_id = '" + after + "'"),
            (std::vector<std::vector<std::string>>{{"Rest\nΞεκουραστείτε", "alarm"}}));
}

}  // namespace
}  // namespace Brenmoor::CHE
